#include "ui/terminal_mode.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace pq {

namespace {

// Shows the cursor and ends marked pastes, which a menu turns on.
constexpr std::string_view kShowCursor = "\x1b[?2004l\x1b[?25h";

// What the fatal-signal handler needs, written before its handlers are
// installed and cleared after they are removed. A signal handler may only
// read plain volatile values.
struct termios gRestoreSettings;
volatile sig_atomic_t gRestoreIn = -1;
volatile sig_atomic_t gRestoreOut = -1;
volatile sig_atomic_t gRestoreFlush = 0;
// The file RemoveOnSignal removes; set only while no handler can read it.
char gRemovePath[4096];
volatile sig_atomic_t gRemoveSet = 0;

extern "C" void restoreThenRaise(int sig) {
  int saved = errno;
  if (gRemoveSet) ::unlink(gRemovePath);
  if (gRestoreIn >= 0) {
    if (gRestoreFlush) ::tcflush(gRestoreIn, TCIFLUSH);
    ::tcsetattr(gRestoreIn, TCSANOW, &gRestoreSettings);
  }
  if (gRestoreOut >= 0) (void)!::write(gRestoreOut, kShowCursor.data(), kShowCursor.size());
  gRestoreIn = -1;
  gRestoreOut = -1;
  // The signal stays blocked until this handler returns; it is delivered
  // again then, with its default effect.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// Shared with the queue's handler, which may only touch lock-free atomics.
constexpr int kQueueCapacity = 4;
std::atomic<int> gQueueFd{-1};
std::atomic<int> gQueued{0};

extern "C" void recordSignal(int sig) {
  int savedErrno = errno;
  // A full queue drops the arrival, as a bounded channel would.
  if (gQueued.fetch_add(1) < kQueueCapacity) {
    unsigned char b = static_cast<unsigned char>(sig);
    int fd = gQueueFd.load();
    if (fd < 0 || ::write(fd, &b, 1) != 1) gQueued.fetch_sub(1);
  } else {
    gQueued.fetch_sub(1);
  }
  errno = savedErrno;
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

ScopedSignals::ScopedSignals(std::initializer_list<int> signals, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  // One handler at a time across the whole set.
  sigemptyset(&sa.sa_mask);
  for (int s : signals) sigaddset(&sa.sa_mask, s);
  for (int s : signals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &sa, &old) == 0) saved_.push_back({s, old});
  }
}

ScopedSignals::~ScopedSignals() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->Signal, &it->Old, nullptr);
}

bool ScopedSignals::handles(int sig) const {
  for (const Saved& s : saved_)
    if (s.Signal == sig) return true;
  return false;
}

RestoreOnSignal::RestoreOnSignal(TerminalGuard& terminal, int outFd, bool flushInput) : terminal_(terminal) {
  gRestoreSettings = terminal.saved();
  gRestoreIn = terminal.fd();
  gRestoreOut = outFd;
  gRestoreFlush = flushInput ? 1 : 0;
  signals_ = std::make_unique<ScopedSignals>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT},
                                             restoreThenRaise);
}

RestoreOnSignal::~RestoreOnSignal() {
  (void)terminal_.restore();
  signals_.reset();
  gRestoreIn = -1;
  gRestoreOut = -1;
  gRestoreFlush = 0;
}

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  // A path too long for the buffer cannot name a file we made.
  if (path.size() >= sizeof gRemovePath) return;
  path.copy(gRemovePath, path.size());
  gRemovePath[path.size()] = '\0';
  gRemoveSet = 1;
  // The same handler as RestoreOnSignal's, so that whichever was installed
  // last, both repairs happen.
  signals_ = std::make_unique<ScopedSignals>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT},
                                             restoreThenRaise);
}

RemoveOnSignal::~RemoveOnSignal() {
  signals_.reset();
  gRemoveSet = 0;
}

SignalQueue::~SignalQueue() {
  signals_.reset();
  gQueueFd.store(-1);
}

Status SignalQueue::start() {
  if (auto p = makePipe(read_, write_, true); !p) return p;
  gQueued.store(0);
  gQueueFd.store(write_.get());
  // The waiting thread may take a signal too; its wait must not fail for it.
  signals_ = std::make_unique<ScopedSignals>(std::initializer_list<int>{SIGINT, SIGQUIT, SIGTERM, SIGHUP},
                                             recordSignal, SA_RESTART);
  return {};
}

int SignalQueue::next() {
  unsigned char b = 0;
  if (::read(read_.get(), &b, 1) != 1) return 0;
  gQueued.fetch_sub(1);
  return b;
}

}  // namespace pq
