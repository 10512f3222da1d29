#include "runtime/chunk_writer.h"

#include <algorithm>
#include <cstring>

#include "base/fd.h"

namespace pq {

namespace {

constexpr size_t kChunk = 128 * 1024;
constexpr int kChunks = 8;

}  // namespace

ChunkWriter::ChunkWriter(std::function<void(const char*, size_t)> observe)
    : observe_(std::move(observe)), worker_([this] { work(); }) {}

ChunkWriter::~ChunkWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

bool ChunkWriter::write(int fd, const char* data, size_t n) {
  while (n > 0) {
    if (failed_.load()) return false;
    if (current_.Data && current_.Fd != fd && current_.Size > 0) push();
    if (!current_.Data) {
      std::unique_lock lock(mu_);
      if (free_.empty() && allocated_ < kChunks) {
        free_.emplace_back(new char[kChunk]);
        ++allocated_;
      }
      cv_.wait(lock, [this] { return !free_.empty(); });
      current_.Data = std::move(free_.back());
      free_.pop_back();
      current_.Size = 0;
    }
    current_.Fd = fd;
    const size_t k = std::min(n, kChunk - current_.Size);
    std::memcpy(current_.Data.get() + current_.Size, data, k);
    current_.Size += k;
    data += k;
    n -= k;
    if (current_.Size == kChunk) push();
  }
  return !failed_.load();
}

void ChunkWriter::push() {
  {
    std::lock_guard lock(mu_);
    full_.push_back(std::move(current_));
  }
  current_ = Chunk{};
  cv_.notify_all();
}

void ChunkWriter::flush() {
  if (current_.Size > 0) push();
}

Status ChunkWriter::sync() {
  if (current_.Size > 0) {
    push();
  } else if (current_.Data) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(current_.Data));
    current_ = Chunk{};
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return full_.empty() && busy_ == 0; });
  if (error_) return fail(*error_);
  return {};
}

void ChunkWriter::work() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !full_.empty(); });
    if (full_.empty()) return;
    Chunk c = std::move(full_.front());
    full_.pop_front();
    ++busy_;
    lock.unlock();
    Status st;
    // After a failure the rest is only drained, so the producer never waits.
    if (!failed_.load()) {
      if (observe_) observe_(c.Data.get(), c.Size);
      st = writeAll(c.Fd, c.Data.get(), c.Size);
    }
    lock.lock();
    if (!st && !error_) {
      error_ = st.error();
      failed_.store(true);
    }
    free_.push_back(std::move(c.Data));
    --busy_;
    cv_.notify_all();
  }
}

}  // namespace pq
