#include "base/fd.h"

#include <fcntl.h>

#include <string_view>

namespace pq {

Status makePipe(Fd& readEnd, Fd& writeEnd, bool nonBlocking) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) return fail(osError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
#else
  if (::pipe(fds) != 0) return fail(osError(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(osError(errno));
    if (nonBlocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(osError(errno));
  }
#endif
  return {};
}

Status writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

}  // namespace pq
