// The one owner of terminal settings and signal dispositions: a guard that
// puts a terminal's settings back on every path, a scoped set of signal
// handlers that puts the previous ones back, the handler that repairs the
// terminal before a signal takes its usual effect, and a queue that turns
// signals into bytes on a pipe.
#pragma once

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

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

// Handlers for a few signals for the life of the object. A signal the
// parent set to be ignored (nohup, a job-control shell) stays ignored; every
// other signal's previous action comes back in the destructor.
class ScopedSignals {
 public:
  ScopedSignals(std::initializer_list<int> signals, void (*handler)(int), int flags = 0);
  ~ScopedSignals();
  ScopedSignals(const ScopedSignals&) = delete;
  ScopedSignals& operator=(const ScopedSignals&) = delete;

  // Whether `sig` got the handler (false: it was ignored and left so).
  bool handles(int sig) const;

 private:
  struct Saved {
    int Signal;
    struct sigaction Old;
  };
  std::vector<Saved> saved_;
};

// While alive, SIGINT, SIGTERM, SIGHUP and SIGQUIT first put the guarded
// terminal back to its saved settings (and, with `outFd` >= 0, show the cursor and end marked pastes there;
// with `flushInput`, drop unread input so that a half-typed secret never
// reaches the next program reading the terminal), then take their usual
// effect. The destructor restores the terminal before it removes the
// handlers, so no signal in between finds it changed. One at a time.
class RestoreOnSignal {
 public:
  RestoreOnSignal(TerminalGuard& terminal, int outFd, bool flushInput);
  ~RestoreOnSignal();
  RestoreOnSignal(const RestoreOnSignal&) = delete;
  RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

 private:
  TerminalGuard& terminal_;
  std::unique_ptr<ScopedSignals> signals_;
};

// While alive, SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove the file at
// `path`, then take their usual effect (and repair a terminal guarded by a
// RestoreOnSignal as well): a transfer interrupted from the keyboard leaves
// no partial file. One at a time.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  std::unique_ptr<ScopedSignals> signals_;
};

// While alive, SIGINT, SIGQUIT, SIGTERM and SIGHUP no longer end this
// process (unless ignored already, when they stay ignored); each arrival
// becomes one byte on a pipe, up to a few pending. One at a time.
class SignalQueue {
 public:
  SignalQueue() = default;
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  [[nodiscard]] Status start();
  int fd() const { return read_.get(); }
  // The next queued signal, or 0 when none is waiting.
  int next();

 private:
  Fd read_;
  Fd write_;
  std::unique_ptr<ScopedSignals> signals_;
};

}  // namespace pq
