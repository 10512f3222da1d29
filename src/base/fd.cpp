#include "base/fd.h"

#include <string_view>

namespace pq {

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
