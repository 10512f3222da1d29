// Move-only owner of a file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"

namespace pq {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closing can report a deferred write error, so callers that wrote data
  // check it instead of relying on the destructor.
  [[nodiscard]] Status close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(osError(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying on EINTR and short writes.
[[nodiscard]] Status writeAll(int fd, const void* data, size_t size);
[[nodiscard]] Status writeAll(int fd, std::string_view data);

}  // namespace pq
