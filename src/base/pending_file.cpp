#include "base/pending_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace pq {

PendingFile::~PendingFile() {
  fd.reset();
  if (!path.empty()) ::unlink(path.c_str());
}

Status PendingFile::create(const std::string& dir, const std::string& prefix) {
  std::string name = dir + "/" + prefix + "XXXXXX";
  int made = ::mkostemp(name.data(), O_CLOEXEC);
  if (made < 0) return fail(osError(errno));
  fd.reset(made);
  path = std::move(name);
  return {};
}

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace pq
