// Portable POSIX forms of the system-specific calls, with the macOS calls
// where macOS has a better one.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/platform.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <mach-o/dyld.h>
#endif

namespace pq::platform {

namespace {

Status closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail(osError(errno));
  return {};
}

}  // namespace

Status makePipe(Fd& readEnd, Fd& writeEnd, bool nonBlocking) {
  int fds[2];
  if (::pipe(fds) != 0) return fail(osError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (int fd : fds) {
    if (auto c = closeOnExec(fd); !c) return c;
    if (nonBlocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(osError(errno));
  }
  return {};
}

int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
#if defined(__APPLE__)
  // rename(2): RENAME_EXCL works only on volumes with
  // VOL_CAP_INT_RENAME_EXCL; the others (exFAT, some network homes) answer
  // ENOTSUP.
  if (::renameatx_np(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCL) == 0) return 0;
  if (!noReplaceUnsupported(errno)) return -1;
#endif
  return renameAfterCheck(fromDir, from, toDir, to);
}

int syncToDevice(int fd) {
#if defined(F_FULLFSYNC)
  // fsync(2) on macOS moves the data to the drive, which may keep it in its
  // cache and write it out of order; fcntl(2)'s F_FULLFSYNC asks the drive
  // to flush. File systems without it answer ENOTSUP (SMB), EINVAL (WebDAV)
  // or ENOTTY (others, and devices); there a plain fsync is all there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (!notSupported(errno) && errno != EINVAL && errno != ENOTTY) return -1;
#endif
  return ::fsync(fd);
}

void adviseSequential(int fd) {
#if defined(__APPLE__)
  (void)::fcntl(fd, F_RDAHEAD, 1);
#else
  (void)fd;
#endif
}

struct timespec changeTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

int waitReadable(int fd, const struct timespec* timeout, const sigset_t* mask) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  return ::pselect(fd + 1, &readable, nullptr, nullptr, timeout, mask);
}

Result<std::string> runningProgramPath() {
#if defined(__APPLE__)
  // The file's present path, kept by the kernel also after the file was
  // moved; _NSGetExecutablePath below gives the path it was started by.
  char present[PROC_PIDPATHINFO_MAXSIZE];
  const int length = ::proc_pidpath(::getpid(), present, sizeof present);
  if (length > 0) return std::string(present, static_cast<size_t>(length));
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0) return fail(osError(ENAMETOOLONG));
  path.resize(std::char_traits<char>::length(path.c_str()));
  // The path may run through links or "..": the file itself is what the
  // caller copies.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(osError(errno, path));
  std::string real(resolved);
  ::free(resolved);
  return real;
#else
  return fail(osError(ENOSYS));
#endif
}

int spawnChdir(posix_spawn_file_actions_t* actions, const std::string& dir) {
#if defined(__APPLE__)
  return ::posix_spawn_file_actions_addchdir_np(actions, dir.c_str());
#else
  (void)actions;
  (void)dir;
  return ENOSYS;
#endif
}

}  // namespace pq::platform
