#include "fs/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fs/files.h"
#include "sys/platform.h"

namespace pq {

namespace {

// Where a file system refuses locks, a temporary untouched this long is taken
// as abandoned: no run of ours writes one file for a day.
constexpr time_t kUnlockedAge = 24 * 60 * 60;
// A script's scratch directory lives for a moment; one this old is left over.
constexpr time_t kScratchAge = 60;
// A partial download is kept for the next run to go on with, but not for ever.
constexpr time_t kResumableAge = 7 * 24 * 60 * 60;

// Whether the entry behind `fd` may go: ours, of the expected type, and
// abandoned. Leaves the lock taken, so no run can adopt it meanwhile.
bool abandoned(int fd, Sweep sweep) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != ::geteuid()) return false;
  const bool file = sweep == Sweep::File || sweep == Sweep::Resumable;
  if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  if (sweep == Sweep::OldEmptyDir) return std::time(nullptr) - st.st_mtime > kScratchAge;
  if (sweep == Sweep::Resumable && std::time(nullptr) - st.st_mtime <= kResumableAge) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return platform::locksUnsupported(errno) && std::time(nullptr) - st.st_mtime > kUnlockedAge;
}

bool sameEntry(int dirFd, const char* name, int fd) {
  struct stat byName, opened;
  if (::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &opened) != 0) return false;
  return byName.st_dev == opened.st_dev && byName.st_ino == opened.st_ino;
}

// Empties a probe directory that holds nothing but our probe script, a
// regular file of ours; anything else in it means it is not (only) ours.
bool emptyProbe(int fd) {
  auto names = listNames(fd);
  if (!names || names->size() > 1) return false;
  if (names->empty()) return true;
  if ((*names)[0] != kProbeFile) return false;
  const std::string probe(kProbeFile);
  struct stat st;
  if (::fstatat(fd, probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  return ::unlinkat(fd, probe.c_str(), 0) == 0;
}

struct Candidate {
  std::string name;
  Sweep sweep;
  Fd fd;
};

}  // namespace

CreatingIn::CreatingIn(const std::string& dir, std::chrono::milliseconds patience)
    : dir_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  lock(patience);
}

CreatingIn::CreatingIn(int dirFd, std::chrono::milliseconds patience)
    : dir_(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  lock(patience);
}

void CreatingIn::lock(std::chrono::milliseconds patience) {
  if (!dir_) return;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (::flock(dir_.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<Fd> holdTemporary(int fd) {
  Fd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!lock) return fail(osError(errno));
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (platform::locksUnsupported(errno)) return Fd();
    return fail(osError(errno));
  }
  // A sweep that got in between the creation and the lock has removed the
  // name; the temporary is then an orphan nobody can rename into place.
  struct stat st;
  if (::fstat(lock.get(), &st) != 0) return fail(osError(errno));
  if (st.st_nlink == 0) return fail(osError(ENOENT));
  return lock;
}

namespace {

// What a sweep of `dir` may take now among `kinds`, each held open (and
// locked, where the file system keeps locks) so that no run adopts it
// meanwhile; `dirFd` is left open on `dir`.
std::vector<Candidate> sweepCandidates(const std::string& dir, std::span<const Made> kinds, std::string_view release,
                                       Fd& dirFd) {
  // Where someone else may rename or add entries, a name of ours proves
  // nothing: it may be their work, or the user's own folder renamed.
  if (!checkOwnDirectory(dir, Sharing::StickyShared)) return {};
  dirFd = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return {};
  struct stat st;
  if (::fstat(dirFd.get(), &st) != 0 || !closedToOthers(st)) return {};

  // Picked while no run of ours is between making a temporary and locking
  // it; a folder someone else holds is left for another time.
  if (::flock(dirFd.get(), LOCK_EX | LOCK_NB) != 0 && !platform::locksUnsupported(errno)) return {};
  std::vector<Candidate> found;
  if (auto names = listNames(dirFd.get())) {
    for (const std::string& name : *names) {
      for (Made kind : kinds) {
        Sweep sweep = made(kind).sweep;
        if (sweep == Sweep::Never || !madeName(kind, name)) continue;
        // Another release's partial is never resumed: it goes once unheld.
        if (sweep == Sweep::Resumable && !release.empty() && name.find(release) == std::string::npos) {
          sweep = Sweep::File;
        }
        const bool file = sweep == Sweep::File || sweep == Sweep::Resumable;
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (file ? 0 : O_DIRECTORY);
        Fd fd(::openat(dirFd.get(), name.c_str(), flags));
        if (fd && abandoned(fd.get(), sweep)) found.push_back({name, sweep, std::move(fd)});
        break;
      }
    }
  }
  (void)::flock(dirFd.get(), LOCK_UN);
  return found;
}

}  // namespace

std::vector<std::string> sweepablePaths(const std::string& dir, std::span<const Made> kinds,
                                        std::string_view release) {
  Fd dirFd;
  std::vector<std::string> out;
  for (const Candidate& c : sweepCandidates(dir, kinds, release, dirFd)) out.push_back(joinPath({dir, c.name}));
  return out;
}

size_t sweepLeftovers(const std::string& dir, std::span<const Made> kinds, std::string_view release) {
  Fd dirFd;
  const std::vector<Candidate> found = sweepCandidates(dir, kinds, release, dirFd);
  size_t removed = 0;
  for (const Candidate& c : found) {
    if (!sameEntry(dirFd.get(), c.name.c_str(), c.fd.get())) continue;
    switch (c.sweep) {
      case Sweep::File:
      case Sweep::Resumable:
        if (::unlinkat(dirFd.get(), c.name.c_str(), 0) == 0) ++removed;
        break;
      case Sweep::Probe:
        if (!emptyProbe(c.fd.get())) break;
        [[fallthrough]];
      case Sweep::OldEmptyDir:
        // Refused unless empty: never anything put inside meanwhile.
        if (::unlinkat(dirFd.get(), c.name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        break;
      case Sweep::Tree:
        removeTree(joinPath({dir, c.name}));
        ++removed;
        break;
      case Sweep::Never:
        break;
    }
  }
  return removed;
}

}  // namespace pq
