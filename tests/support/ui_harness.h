// A console record over a pipe (answers) and a temporary file (output), for
// tests that drive prompts in-process.
#pragma once

#include <string>

#include "support/temp_dir.h"
#include "ui/ui.h"

namespace pqtest {

class UIHarness {
 public:
  // `input` is everything the user types; the pipe is closed after it, so
  // reading past it is end of input.
  explicit UIHarness(const std::string& input, pq::UI::SecretFn secret = {});
  ~UIHarness();
  pq::UI& ui() { return *ui_; }
  // Everything written so far.
  std::string output() const;

 private:
  TempDir dir_;
  int inFd_ = -1;
  int outFd_ = -1;
  pq::UI* ui_ = nullptr;
};

}  // namespace pqtest
