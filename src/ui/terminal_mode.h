// The one owner of terminal settings: a guard that puts a terminal's
// settings back on every path, and the repair that does it before an ending
// signal takes its usual effect (the dispositions live in base/signals.h).
#pragma once

#include <termios.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "sys/signals.h"

namespace pq {

namespace detail {
// Joins literal escape sequences at compile time, so one sequence is spelled once.
template <size_t... N>
consteval auto joinSequences(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N)> out{};
  size_t at = 0;
  ((std::char_traits<char>::copy(out.data() + at, parts, N - 1), at += N - 1), ...);
  return out;
}
inline constexpr char kShowCursorBytes[] = "\x1b[?25h";
inline constexpr char kPasteMarksOffBytes[] = "\x1b[?2004l";
inline constexpr auto kLeaveMenuBytes = joinSequences(kPasteMarksOffBytes, kShowCursorBytes);
inline constexpr auto kTerminalResetBytes = joinSequences(
    "\033[?2026l\033[<u\033[>4;0m\033[?2004l\033[?1004l\033[?1000l\033[?1002l\033[?1003l\033[?1006l\033[?1049l"
    "\033[0m",
    kShowCursorBytes);
}  // namespace detail

// Makes the cursor visible again.
inline constexpr std::string_view kShowCursor{detail::kShowCursorBytes, sizeof detail::kShowCursorBytes - 1};

// Undoes what a menu turns on: marked pastes off, the cursor visible.
inline constexpr std::string_view kLeaveMenu{detail::kLeaveMenuBytes.data(), detail::kLeaveMenuBytes.size()};

// Written to the terminal after an abnormal end: switches off the modes a
// full-screen program may have left on (synchronized output, keyboard
// protocols, bracketed paste, focus and mouse reports, alternate screen),
// resets attributes and shows the cursor.
inline constexpr std::string_view kTerminalReset{detail::kTerminalResetBytes.data(),
                                                 detail::kTerminalResetBytes.size()};

// A terminal's settings as they were when the guard was made; the
// destructor sets them back unless restore() already did.
class TerminalGuard {
 public:
  // Fails, changing nothing, when `fd` has no terminal settings.
  static Result<std::unique_ptr<TerminalGuard>> save(int fd);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  const struct termios& saved() const { return saved_; }
  int fd() const { return fd_; }
  // Applies `settings` now (TCSANOW: input typed before stays readable).
  [[nodiscard]] Status apply(const struct termios& settings);
  // Drops input that was typed and not yet read.
  void discardInput();
  // Sets the saved settings back, retrying an interrupted call.
  [[nodiscard]] Status restore();

 private:
  TerminalGuard(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  struct termios saved_;
  bool restored_ = false;
};

// Settings for reading a secret one byte at a time: no echo and none of the
// terminal's own line editing, whose line limit (4,095 bytes) would cut a
// long pasted key without a word; the interrupt keys still send their
// signals. The reader does the erasing itself.
struct termios hiddenReadSettings(const struct termios& saved);

// While alive, the ending signals first put the guarded
// terminal back to its saved settings (and, with `outFd` >= 0, show the cursor and end marked pastes there;
// with `flushInput`, drop unread input so that a half-typed secret never
// reaches the next program reading the terminal), then take their usual
// effect. The destructor restores the terminal before it removes the
// handlers, so no signal in between finds it changed. One at a time.
class RestoreOnSignal {
 public:
  static Result<std::unique_ptr<RestoreOnSignal>> install(TerminalGuard& terminal, int outFd, bool flushInput);
  ~RestoreOnSignal();
  RestoreOnSignal(const RestoreOnSignal&) = delete;
  RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

 private:
  explicit RestoreOnSignal(TerminalGuard& terminal) : terminal_(terminal) {}
  TerminalGuard& terminal_;
  std::unique_ptr<ScopedSignals> signals_;
};

}  // namespace pq
