// Writing file data on a second thread while the caller produces the next
// piece (the download and the unpacker both do).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pq {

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
  // Hands a partly filled piece to the writing thread without waiting, so
  // that what arrived reaches the file while no more is coming.
  void flush();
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
