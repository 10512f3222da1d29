#include "fs/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/text.h"
#include "fs/files.h"

namespace pq {

namespace {

// Where a file system refuses locks, a temporary untouched this long is taken
// as abandoned: no run of ours writes one file for a day.
constexpr time_t kUnlockedAge = 24 * 60 * 60;
// A script's scratch directory lives for a moment; one this old is left over.
constexpr time_t kScratchAge = 60;
// A partial download is kept for the next run, but not for ever.
constexpr time_t kResumableAge = 7 * 24 * 60 * 60;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool lockUnsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// Whether the entry behind `fd` may go: ours, of the expected type, and
// abandoned. Leaves the lock taken, so no run can adopt it meanwhile.
bool abandoned(int fd, Leftover kind) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != ::geteuid()) return false;
  const bool file = kind == Leftover::File || kind == Leftover::Resumable;
  if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  if (kind == Leftover::EmptyDirectory) return std::time(nullptr) - st.st_mtime > kScratchAge;
  if (kind == Leftover::Resumable && std::time(nullptr) - st.st_mtime <= kResumableAge) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return lockUnsupported(errno) && std::time(nullptr) - st.st_mtime > kUnlockedAge;
}

bool sameEntry(int dirFd, const char* name, int fd) {
  struct stat byName, opened;
  if (::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &opened) != 0) return false;
  return byName.st_dev == opened.st_dev && byName.st_ino == opened.st_ino;
}

}  // namespace

Result<Fd> holdTemporary(int fd) {
  Fd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!lock) return fail(osError(errno));
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (lockUnsupported(errno)) return Fd();
    return fail(osError(errno));
  }
  // A sweep that got in between the creation and the lock has removed the
  // name; the temporary is then an orphan nobody can rename into place.
  struct stat st;
  if (::fstat(lock.get(), &st) != 0) return fail(osError(errno));
  if (st.st_nlink == 0) return fail(osError(ENOENT));
  return lock;
}

bool randomName(std::string_view name, std::string_view prefix, size_t length) {
  if (name.size() != prefix.size() + length || !startsWith(name, prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!isAlnum(c)) return false;
  return true;
}

bool numberedName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !startsWith(name, prefix) || !endsWith(name, suffix)) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

size_t sweepLeftovers(const std::string& dir, const std::function<Leftover(std::string_view name)>& kind) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return 0;
  // Names first, removal after: the listing is not disturbed by the removals.
  std::vector<std::pair<std::string, Leftover>> found;
  {
    DIR* d = ::fdopendir(::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) {
      Leftover k = kind(e->d_name);
      if (k != Leftover::No) found.emplace_back(e->d_name, k);
    }
    ::closedir(d);
  }
  size_t removed = 0;
  for (const auto& [name, k] : found) {
    const bool file = k == Leftover::File || k == Leftover::Resumable;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (file ? 0 : O_DIRECTORY);
    Fd fd(::openat(dirFd.get(), name.c_str(), flags));
    if (!fd || !abandoned(fd.get(), k)) continue;
    if (!sameEntry(dirFd.get(), name.c_str(), fd.get())) continue;
    if (file) {
      if (::unlinkat(dirFd.get(), name.c_str(), 0) == 0) ++removed;
    } else if (k == Leftover::EmptyDirectory) {
      // Refused unless empty: never anything a script put inside.
      if (::unlinkat(dirFd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    } else {
      removeTree(joinPath({dir, name}));
      ++removed;
    }
  }
  return removed;
}

}  // namespace pq
