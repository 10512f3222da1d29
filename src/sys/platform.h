// The operating-system calls that differ between systems, each behind one
// function. platform_linux.cpp implements them for Linux; platform_posix.cpp
// holds the portable POSIX forms (and the macOS ones), chosen by the build.
// Nothing else calls a system-specific function.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace pq::platform {

// A pipe whose two ends are close-on-exec, and non-blocking when asked
// (also where pipe2 is missing).
[[nodiscard]] Status makePipe(Fd& readEnd, Fd& writeEnd, bool nonBlocking = false);

// A template as an error names it: its "XXXXXX" shown as "…".
inline std::string tempName(std::string_view pathTemplate) {
  std::string name(pathTemplate);
  if (name.ends_with("XXXXXX")) name.replace(name.size() - 6, 6, "…");
  return name;
}

// Renames `from` (in the directory open as `fromDir`, or AT_FDCWD) to `to`
// (likewise in `toDir`) only when nothing exists at `to`: 0, or -1 with
// errno (EEXIST when something is there).
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);
inline int renameNoReplace(const std::string& from, const std::string& to) {
  return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

// Whether `err` says that the call is not supported here. ENOTSUP and
// EOPNOTSUPP are one value on Linux and two on macOS (45 and 102), where
// calls answer with either; each rule of what is unsupported asks this.
constexpr bool notSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Whether the no-replace rename's error `err` means the system or the file
// system lacks the atomic form rather than that the rename failed: no such
// call (Linux before 3.15), a file system without the flag (EINVAL on
// Linux), a volume without VOL_CAP_INT_RENAME_EXCL (ENOTSUP on macOS: exFAT,
// some network homes). renameNoReplaceAt then checks and renames.
constexpr bool noReplaceUnsupported(int err) { return err == ENOSYS || err == EINVAL || notSupported(err); }

// renameNoReplaceAt where the system has no atomic form: refuses anything
// at `to` (rename() would replace an empty directory there), then renames.
// What appears between the check and the rename is the one case this
// cannot catch.
inline int renameAfterCheck(int fromDir, const std::string& from, int toDir, const std::string& to) {
  struct stat st;
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str());
}

// Whether flock's error `err` means the file system keeps no locks (a
// network file system without them, or none at all) rather than that the
// lock is held or the call went wrong (macOS's flock answers ENOTSUP).
constexpr bool locksUnsupported(int err) {
  return err == ENOLCK || notSupported(err) || err == ENOSYS || err == EINVAL;
}

// Forces what was written to `fd`, a file or a folder, onto the storage
// device itself, so that it survives a power loss and not only a crash of
// the system: 0, or -1 with errno. Linux's fsync asks the drive to flush its
// cache; macOS's does not, and F_FULLFSYNC is its call for that.
int syncToDevice(int fd);

// Tells the system the file will be read once from start to end.
void adviseSequential(int fd);

// When the entry's inode last changed (content, mode, links, or a folder's
// entries), to the nanosecond. Unlike the modification time, nobody can set
// it back, so an entry whose change time is as it was is unchanged.
struct timespec changeTime(const struct stat& st);

// Waits until `fd` is readable or `timeout` (null: none) passes, with
// `mask` as the signal mask while waiting, so a signal unblocked only there
// cannot slip in between a check and the wait. poll's return convention.
int waitReadable(int fd, const struct timespec* timeout, const sigset_t* mask);

// A path through which the running program's file can be opened (following
// links), also after the file was renamed where the system allows it.
Result<std::string> runningProgramPath();

// Makes the spawned child start in `dir`: 0 or an errno value.
int spawnChdir(posix_spawn_file_actions_t* actions, const std::string& dir);

}  // namespace pq::platform
