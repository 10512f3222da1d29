// Any bytes as a shell start-up file: the block update never crashes, the
// result ends with exactly one new block, everything outside the first old
// block is kept, and a second update changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "runtime/command.h"

namespace {

constexpr std::string_view kBegin = "# >>> PineLark Quill CLI >>>";
constexpr std::string_view kEnd = "# <<< PineLark Quill CLI <<<";

std::string withoutTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  static const std::string block = pq::pathBlock("/home/it's me/.local/bin");

  size_t begin = pq::findWholeLine(content, kBegin, 0);
  size_t end = begin == std::string_view::npos ? begin : pq::findWholeLine(content, kEnd, begin + kBegin.size());
  auto updated = pq::updateStartupBlock(content, block);
  if (!updated) {
    // Only a begin marker without an end marker after it is refused.
    if (begin == std::string_view::npos || end != std::string_view::npos) __builtin_trap();
    return 0;
  }
  if (begin != std::string_view::npos && end == std::string_view::npos) __builtin_trap();

  std::string kept(content);
  if (begin != std::string_view::npos) kept.erase(begin, end + kEnd.size() - begin);
  kept = withoutTrailingLineFeeds(kept);
  if (*updated != kept + block) __builtin_trap();

  // What a second save sees: unchanged, so the file is not written again.
  // (Only when the new block holds the first marker line: kept text ending
  // in a marker without its line end becomes a whole line once the block,
  // which starts with a line feed, follows it.)
  if (pq::findWholeLine(*updated, kBegin, 0) == kept.size() + 1) {
    auto again = pq::updateStartupBlock(*updated, block);
    if (!again || *again != *updated) __builtin_trap();
  }
  return 0;
}
