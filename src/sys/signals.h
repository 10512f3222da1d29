// Signal dispositions for the life of an object: a scoped set of handlers
// that puts the previous ones back, the one handler that repairs what a
// run must not leave behind before a signal takes its usual effect, and a
// queue that turns signals into bytes on a pipe. Terminal settings are not
// kept here; the console registers its repair through setSignalRepair().
#pragma once

#include <signal.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

// The signals that end a run from outside: the keyboard's, the window
// closing, a plain kill.
inline constexpr std::initializer_list<int> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Handlers for a few signals for the life of the object. A signal the
// parent set to be ignored (nohup, a job-control shell) stays ignored; every
// other signal's previous action comes back in the destructor.
class ScopedSignals {
 public:
  // Fails, with every handler already set put back, when the system refuses
  // one of them.
  static Result<std::unique_ptr<ScopedSignals>> install(std::initializer_list<int> signals, void (*handler)(int),
                                                        int flags = 0);
  ~ScopedSignals();
  ScopedSignals(const ScopedSignals&) = delete;
  ScopedSignals& operator=(const ScopedSignals&) = delete;

 private:
  ScopedSignals() = default;
  struct Saved {
    int Signal;
    struct sigaction Old;
  };
  std::vector<Saved> saved_;
};

// The handler of the ending signals while something must be repaired: it
// removes the file of a living RemoveOnSignal, runs the repair registered
// with setSignalRepair(), then lets the signal take its usual effect.
extern "C" void repairThenRaise(int sig);

// Registers the async-signal-safe repair repairThenRaise runs (null: none).
// Set it before installing the handler and clear it after removing it.
void setSignalRepair(void (*repair)());

// While alive, the ending signals first remove the file at `path`, then take
// their usual effect (running the registered repair as well). One at a time.
class RemoveOnSignal {
 public:
  static Result<std::unique_ptr<RemoveOnSignal>> install(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  RemoveOnSignal() = default;
  std::unique_ptr<ScopedSignals> signals_;
};

// While alive, the ending signals no longer end this process (unless
// ignored already, when they stay ignored); each arrival becomes one byte on
// a pipe, up to a few pending. One at a time.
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
