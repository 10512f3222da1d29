#include "sys/signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sys/platform.h"

namespace pq {

namespace {

// What the ending-signal handler reads, written before its handlers are
// installed and cleared after they are removed. A handler may only read
// plain volatile values and lock-free atomics.
char gRemovePath[4096];
volatile sig_atomic_t gRemoveSet = 0;
std::atomic<void (*)()> gRepair{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

// Shared with the queue's handler.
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

extern "C" void repairThenRaise(int sig) {
  int saved = errno;
  if (gRemoveSet) ::unlink(gRemovePath);
  if (auto repair = gRepair.load()) repair();
  // The signal stays blocked until this handler returns; it is delivered
  // again then, with its default effect.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

void setSignalRepair(void (*repair)()) { gRepair.store(repair); }

Result<std::unique_ptr<ScopedSignals>> ScopedSignals::install(std::initializer_list<int> signals,
                                                              void (*handler)(int), int flags) {
  std::unique_ptr<ScopedSignals> scoped(new ScopedSignals);
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  // One handler at a time across the whole set.
  if (sigemptyset(&sa.sa_mask) != 0) return fail(osError(errno));
  for (int s : signals)
    if (sigaddset(&sa.sa_mask, s) != 0) return fail(osError(errno));
  for (int s : signals) {
    struct sigaction old {};
    // The destructor of `scoped` puts back what was set before a refusal.
    if (::sigaction(s, nullptr, &old) != 0) return fail(osError(errno));
    if (old.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &sa, &old) != 0) return fail(osError(errno));
    scoped->saved_.push_back({s, old});
  }
  return scoped;
}

ScopedSignals::~ScopedSignals() {
  // Putting back an action the system gave us cannot fail.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)::sigaction(it->Signal, &it->Old, nullptr);
}

Result<std::unique_ptr<RemoveOnSignal>> RemoveOnSignal::install(const std::string& path) {
  std::unique_ptr<RemoveOnSignal> guard(new RemoveOnSignal);
  // A path too long for the buffer cannot name a file we made.
  if (path.size() >= sizeof gRemovePath) return fail(osError(ENAMETOOLONG, path));
  path.copy(gRemovePath, path.size());
  gRemovePath[path.size()] = '\0';
  gRemoveSet = 1;
  auto signals = ScopedSignals::install(kEndingSignals, repairThenRaise);
  if (!signals) {
    gRemoveSet = 0;
    return fail(signals.error());
  }
  guard->signals_ = std::move(*signals);
  return guard;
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
  if (auto p = platform::makePipe(read_, write_, true); !p) return p;
  gQueued.store(0);
  gQueueFd.store(write_.get());
  // The waiting thread may take a signal too; its wait must not fail for it.
  auto signals = ScopedSignals::install(kEndingSignals, recordSignal, SA_RESTART);
  if (!signals) {
    gQueueFd.store(-1);
    return fail(signals.error());
  }
  signals_ = std::move(*signals);
  return {};
}

int SignalQueue::next() {
  unsigned char b = 0;
  if (::read(read_.get(), &b, 1) != 1) return 0;
  gQueued.fetch_sub(1);
  return b;
}

}  // namespace pq
