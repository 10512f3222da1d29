// Any text typed as a service address: no crash, and whatever is accepted is
// a base address the rest of the program can build on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"
#include "service/base_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)pq::parseAbsoluteURL(raw);
  auto base = pq::normalizeBase(raw);
  if (!base) return 0;
  auto url = pq::parseAbsoluteURL(*base);
  if (!url || url->Host.empty() || url->HasUserinfo || url->HasQuery || url->HasFragment) __builtin_trap();
  if (base->empty() || base->back() == '/') __builtin_trap();
  if (base->find_first_of(std::string_view("\r\n\t \0\"", 6)) != std::string_view::npos) __builtin_trap();
  // A base address is accepted again as it is, apart from one more "/v1".
  if (!pq::normalizeBase(*base)) __builtin_trap();
  return 0;
}
