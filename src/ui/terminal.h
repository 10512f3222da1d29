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

// Columns and rows of the terminal at `fd` (or else at `otherFd`); 80 by
// 24 when neither reports a size, or reports 0 in either direction.
struct WindowSize {
  int Width = 80;
  int Height = 24;
};
WindowSize windowSize(int fd, int otherFd = -1);

// Raw input, a hidden cursor and marked pastes for the life of the object
// (no echo, no line editing, Ctrl+C as a byte; output processing is left
// alone). The destructor puts the terminal back as it was found, shows the
// cursor and ends the paste marks;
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
  // Drops what was typed and not yet read.
  void discardInput();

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

// `line` as it fits in `width` columns: whole characters, and "…" in
// place of the cut end.
std::string cutToWidth(std::string_view line, int width);

// Draws successive frames in place, below the text already on the screen.
// Between frames the cursor waits on the frame's first row: a resize
// reflows, cuts or drops the rows below the cursor but keeps the cursor on
// its own line, so the next frame starts where this one did whether the
// terminal rewraps or not. Each line is cut to the width, so it takes one
// row. Rows are cleared to their end as they are written and the rest
// below the frame after it, never from the top-left corner: terminals that
// keep a cleared screen would copy the menu into their history.
class InlineRenderer {
 public:
  explicit InlineRenderer(int outFd) : outFd_(outFd) {}
  void draw(const std::string& frame, WindowSize size) { put(frame, size, false); }
  // The frame that stays: lines uncut, the cursor left below it.
  void finish(const std::string& frame, WindowSize size) { put(frame, size, true); }

 private:
  void put(const std::string& frame, WindowSize size, bool last);
  int outFd_;
};

}  // namespace pq
