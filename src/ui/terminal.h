// The terminal side of the arrow-key menu: raw mode, the signals that must
// not leave the terminal broken, and inline drawing below existing text.
#pragma once

#include <signal.h>
#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/terminal_mode.h"

namespace pq {

// Display columns of UTF-8 text: CJK and full-width characters take two,
// combining marks none, control bytes none.
int displayWidth(std::string_view text);

// The terminal rows a frame takes when drawn at `width` columns; every line
// of the frame ends with "\n".
int frameRows(std::string_view frame, int width);

// Columns and rows of the terminal at `fd` (or else at `otherFd`); 80
// columns when neither reports any.
struct WindowSize {
  int Width = 80;
  int Height = 0;  // 0: unknown
};
WindowSize windowSize(int fd, int otherFd = -1);

// Raw input and a hidden cursor for the life of the object (no echo, no line
// editing, Ctrl+C as a byte; output processing is left alone). The
// destructor puts the terminal back as it was found and shows the cursor;
// so do SIGINT, SIGTERM, SIGHUP and SIGQUIT, which then still take their
// usual effect (see RestoreOnSignal). SIGWINCH is blocked outside `waitMask`, so
// a resize cannot slip in between a check and a wait. One at a time.
class RawTerminal {
 public:
  static Result<std::unique_ptr<RawTerminal>> enter(int inFd, int outFd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // The signal mask to wait with (ppoll): lets SIGWINCH in.
  const sigset_t* waitMask() const { return &waitMask_; }
  // True once after each window size change.
  bool takeResize();

 private:
  RawTerminal() = default;
  int outFd_ = -1;
  std::unique_ptr<TerminalGuard> guard_;
  std::unique_ptr<ScopedSignals> resize_;
  std::unique_ptr<RestoreOnSignal> repair_;
  sigset_t oldMask_{};
  sigset_t waitMask_{};
  bool masked_ = false;
  bool cursorHidden_ = false;
};

// The part of `frame` (whole lines) that fits in the window's height less
// the cursor's row: from the top as far as line `focusLine` stays in view,
// or the bottom when there is no such line (-1).
std::string fitFrame(const std::string& frame, WindowSize size, int focusLine);

// Draws successive frames in place: each frame replaces the previous one,
// starting on the first row the previous one used.
class InlineRenderer {
 public:
  explicit InlineRenderer(int outFd) : outFd_(outFd) {}
  void draw(const std::string& frame, WindowSize size, int focusLine = -1);

 private:
  int outFd_;
  std::string last_;
  bool drawn_ = false;
};

}  // namespace pq
