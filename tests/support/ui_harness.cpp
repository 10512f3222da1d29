#include "support/ui_harness.h"

#include <fcntl.h>
#include <unistd.h>

namespace pqtest {

UIHarness::UIHarness(const std::string& input, pq::UI::SecretFn secret) {
  // A file, not a pipe, holds the input so that any size works without a
  // writer thread.
  std::string in = dir_ / "input";
  writeFile(in, input);
  inFd_ = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  outFd_ = ::open((dir_ / "output").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ui_ = new pq::UI(inFd_, outFd_, false, std::move(secret));
}

UIHarness::~UIHarness() {
  delete ui_;
  ::close(inFd_);
  ::close(outFd_);
}

std::string UIHarness::output() const { return readFile(dir_ / "output"); }

}  // namespace pqtest
