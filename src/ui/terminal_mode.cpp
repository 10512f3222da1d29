#include "ui/terminal_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace pq {

namespace {

// What the terminal repair needs, written before its handlers are installed
// and cleared after they are removed. A signal handler may only read plain
// volatile values.
struct termios gRestoreSettings;
volatile sig_atomic_t gRestoreIn = -1;
volatile sig_atomic_t gRestoreOut = -1;
volatile sig_atomic_t gRestoreFlush = 0;

void restoreTerminalNow() {
  if (gRestoreIn >= 0) {
    if (gRestoreFlush) ::tcflush(gRestoreIn, TCIFLUSH);
    ::tcsetattr(gRestoreIn, TCSANOW, &gRestoreSettings);
  }
  if (gRestoreOut >= 0) (void)!::write(gRestoreOut, kLeaveMenu.data(), kLeaveMenu.size());
  gRestoreIn = -1;
  gRestoreOut = -1;
}

}  // namespace

Result<std::unique_ptr<TerminalGuard>> TerminalGuard::save(int fd) {
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return fail(osError(errno));
  return std::unique_ptr<TerminalGuard>(new TerminalGuard(fd, saved));
}

TerminalGuard::~TerminalGuard() {
  if (!restored_) (void)restore();
}

Status TerminalGuard::apply(const struct termios& settings) {
  if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return fail(osError(errno));
  return {};
}

void TerminalGuard::discardInput() { ::tcflush(fd_, TCIFLUSH); }

Status TerminalGuard::restore() {
  restored_ = true;
  int rc;
  do {
    rc = ::tcsetattr(fd_, TCSANOW, &saved_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(osError(errno));
  return {};
}

struct termios hiddenReadSettings(const struct termios& saved) {
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  quiet.c_lflag |= ISIG;
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  return quiet;
}

Result<std::unique_ptr<RestoreOnSignal>> RestoreOnSignal::install(TerminalGuard& terminal, int outFd,
                                                                  bool flushInput) {
  std::unique_ptr<RestoreOnSignal> repair(new RestoreOnSignal(terminal));
  gRestoreSettings = terminal.saved();
  gRestoreIn = terminal.fd();
  gRestoreOut = outFd;
  gRestoreFlush = flushInput ? 1 : 0;
  setSignalRepair(restoreTerminalNow);
  auto signals = ScopedSignals::install(kEndingSignals, repairThenRaise);
  if (!signals) {
    setSignalRepair(nullptr);
    gRestoreIn = -1;
    gRestoreOut = -1;
    return fail(signals.error());
  }
  repair->signals_ = std::move(*signals);
  return repair;
}

RestoreOnSignal::~RestoreOnSignal() {
  (void)terminal_.restore();
  signals_.reset();
  setSignalRepair(nullptr);
  gRestoreIn = -1;
  gRestoreOut = -1;
  gRestoreFlush = 0;
}

}  // namespace pq
