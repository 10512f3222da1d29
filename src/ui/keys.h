// Turns the bytes a terminal in raw mode sends into named key presses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pq {

// How long a lone Esc waits for the rest of a possible escape sequence.
inline constexpr int kEscWaitMs = 50;

// Keeps the unfinished tail of a sequence between reads, so a sequence split
// across reads still decodes as one key. Sequences it does not know are
// dropped whole; nothing of them comes out as typed text.
class KeyDecoder {
 public:
  // The keys completed by `bytes`.
  std::vector<std::string> feed(std::string_view bytes);
  // An unfinished sequence is waiting for more bytes.
  bool pending() const { return !buf_.empty(); }
  // No more bytes came within the wait: a lone Esc is the Esc key, and an
  // unfinished sequence is dropped.
  std::vector<std::string> expire();

 private:
  std::string buf_;
  bool discarding_ = false;  // inside a sequence too long to keep
};

}  // namespace pq
