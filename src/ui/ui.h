// The console interaction record: every prompt, message and answer of the
// program goes through it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pq {

struct menuState;

class UI {
 public:
  using SecretFn = std::function<Result<std::string>()>;

  // Reads answers from `inFd` and writes to `outFd` (neither is owned).
  // `interactive` says whether `inFd` is a terminal; `secret` defaults to the
  // hidden read over `inFd`.
  UI(int inFd, int outFd, bool interactive, SecretFn secret = {});
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Writes the printf-style format and one line end.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the bytes as they are, with no line end.
  void write(std::string_view text);
  // A progress line: on a terminal it replaces the previous progress line in
  // place (carriage return, no line end), elsewhere it is a line like say's.
  // The next say or write, or endProgress, ends the line first.
  void progress(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void endProgress();

  // Writes the prompt and reads one line, trimmed. errCancelled on end of
  // input or a read error; a final line without a line feed is dropped.
  Result<std::string> line(std::string_view prompt);
  // A numbered question; on a terminal, an arrow-key menu.
  Result<std::string> choice(std::string_view prompt, std::string_view def, const std::vector<std::string>& options);
  // The API key, read hidden on a terminal; asked again until it has at
  // least 8 bytes and no CR, LF or NUL.
  Result<std::string> key();

  // Arrow-key menus (menu.cpp).
  Result<std::string> menu(std::string_view prompt, std::string_view def, const std::vector<std::string>& options);
  Result<std::string> selectMenu(std::string_view title, const std::vector<std::string>& labels,
                                 const std::vector<std::string>& values, std::string_view def);

  // Model selection (model_select.cpp).
  Result<std::string> model(const std::vector<std::string>& models);
  Result<std::string> modelMenu(const std::vector<std::string>& models);

  bool interactive() const { return interactive_; }
  int inFd() const { return inFd_; }
  int outFd() const { return outFd_; }

  // One raw line from the buffered reader, including its line feed; an
  // error at end of input or on a read failure.
  Result<std::string> readLine();

 private:
  Result<std::string> hiddenRead();
  Result<std::string> showMenu(menuState model);

  int inFd_;
  int outFd_;
  bool interactive_;
  bool outTerminal_;
  bool progressOpen_ = false;
  SecretFn secret_;
  char buf_[4096];
  size_t bufStart_ = 0;
  size_t bufEnd_ = 0;
  bool eof_ = false;
};

// The record over standard input and output.
UI& newUI();

}  // namespace pq
