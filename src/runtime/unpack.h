// Extraction of a release package (a gzip-compressed tar archive) into an
// empty staging directory. Nothing in the archive is trusted: names must stay
// inside the directory, only plain files and directories are made, and the
// declared sizes are capped before a byte is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pq {

struct UnpackLimits {
  int64_t MaxFile = 629145600;    // 600 MiB per regular file
  int64_t MaxTotal = 2147483648;  // 2 GiB over all regular files
};

// Extracts `archive` into the existing directory `destination`. The first
// failing entry ends the extraction; what was written before stays.
[[nodiscard]] Status unpack(const std::string& archive, const std::string& destination,
                            const UnpackLimits& limits = {});

// Opens a package file for reading: never through a symbolic link, and
// never anything but a regular file (a FIFO would block the reader).
Result<Fd> openRegularFile(const std::string& path);

// Hands file data to a second thread, which writes it (and first shows it
// to `observe`, e.g. a digest) while the caller produces the next piece.
// Pieces are copied into a few small buffers that stay in the CPU caches
// between the two threads; large batches are slower than no batching.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::function<void(const char*, size_t)> observe = {});
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues `n` bytes for `fd`, which must stay open until sync(). False once
  // an earlier write has failed.
  bool write(int fd, const char* data, size_t n);
  // Waits until everything queued is written; the first write error.
  [[nodiscard]] Status sync();

 private:
  struct Chunk {
    int Fd = -1;
    std::unique_ptr<char[]> Data;
    size_t Size = 0;
  };
  void push();
  void work();

  std::function<void(const char*, size_t)> observe_;
  Chunk current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> full_;
  std::vector<std::unique_ptr<char[]>> free_;
  int allocated_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
  std::thread worker_;
};

}  // namespace pq
