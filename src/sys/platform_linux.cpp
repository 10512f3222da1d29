// Linux forms of the system-specific calls.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sys/platform.h"

namespace pq::platform {

Status makePipe(Fd& readEnd, Fd& writeEnd, bool nonBlocking) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) return fail(osError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  // The system call itself: musl before 1.2.5 has no renameat2() wrapper.
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, fromDir, from.c_str(), toDir, to.c_str(), kNoReplace) == 0) return 0;
  // Kernels before 3.15 (CentOS 7's) lack the call, some file systems
  // (NFS among them) the flag.
  if (!noReplaceUnsupported(errno)) return -1;
  return renameAfterCheck(fromDir, from, toDir, to);
}

// fsync(2): "includes writing through or flushing a disk cache if present".
int syncToDevice(int fd) { return ::fsync(fd); }

void adviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

struct timespec changeTime(const struct stat& st) { return st.st_ctim; }

int waitReadable(int fd, const struct timespec* timeout, const sigset_t* mask) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::ppoll(&p, 1, timeout, mask);
}

Result<std::string> runningProgramPath() {
  // The open link reaches the running file even when its path has changed.
  return std::string("/proc/self/exe");
}

int spawnChdir(posix_spawn_file_actions_t* actions, const std::string& dir) {
  return ::posix_spawn_file_actions_addchdir_np(actions, dir.c_str());
}

}  // namespace pq::platform
