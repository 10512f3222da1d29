// Streaming inflation of a gzip file of one or more members, with every
// member's CRC-32 and length checked. The engine is chosen when the program
// is built: ISA-L where it is available (about four times zlib's speed),
// zlib otherwise. Both give the same errors for input that is not gzip.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"

namespace pq {

class GzipReader {
 public:
  static constexpr size_t kDefaultInputSize = 256 * 1024;

  // Reads the compressed bytes from `fd`, `inputSize` at a time.
  explicit GzipReader(int fd, size_t inputSize = kDefaultInputSize);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  [[nodiscard]] Status init();

  // Up to `n` bytes; 0 only after the last member's trailer has been checked.
  Result<size_t> read(char* out, size_t n);

  // The engine this build inflates with, e.g. "ISA-L 2.30".
  static const char* engine();

 private:
  struct Engine;
  Status checkHeaderStart();

  int fd_;
  size_t inputSize_;
  std::unique_ptr<unsigned char[]> in_;
  const unsigned char* next_ = nullptr;
  size_t avail_ = 0;
  std::unique_ptr<Engine> engine_;
  // Bytes of the current member's header seen so far, up to the flags byte.
  int headerSeen_ = 0;
  bool memberEnded_ = false;
  bool finished_ = false;
};

}  // namespace pq
