// Any bytes as a shell start-up file: the block update never crashes, the
// result ends with exactly one new block, everything outside the first old
// block is kept, and a second update changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/command.h"

namespace {

constexpr std::string_view kBegin = "# >>> PineLark Quill CLI >>>";
constexpr std::string_view kEnd = "# <<< PineLark Quill CLI <<<";

// Where `line` stands as a whole line of `text` (a CR before the line feed
// allowed), from `from` on: markers count only as whole lines.
size_t findLine(std::string_view text, std::string_view line, size_t from) {
  for (size_t pos = text.find(line, from); pos != std::string_view::npos; pos = text.find(line, pos + 1)) {
    const size_t after = pos + line.size();
    const bool starts = pos == 0 || text[pos - 1] == '\n';
    const bool ends = after == text.size() || text[after] == '\n' ||
                      (text[after] == '\r' && (after + 1 == text.size() || text[after + 1] == '\n'));
    if (starts && ends) return pos;
  }
  return std::string_view::npos;
}

std::string withoutTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  static const std::string block = pq::pathBlock("/home/it's me/.local/bin");

  size_t begin = findLine(content, kBegin, 0);
  size_t end = begin == std::string_view::npos ? begin : findLine(content, kEnd, begin + kBegin.size());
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
  if (findLine(*updated, kBegin, 0) == kept.size() + 1) {
    auto again = pq::updateStartupBlock(*updated, block);
    if (!again || *again != *updated) __builtin_trap();
  }
  return 0;
}
