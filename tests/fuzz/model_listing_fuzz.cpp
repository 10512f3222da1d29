// Any model-listing body: no crash, and the outcome keeps its promises.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "service/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pq::Access a = pq::decodeModelListing(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a.OK != (a.Kind == pq::AccessKind::Ok)) __builtin_trap();
  if (a.Kind != pq::AccessKind::Ok && a.Kind != pq::AccessKind::Empty && a.Kind != pq::AccessKind::Invalid)
    __builtin_trap();
  if (a.OK == a.Models.empty()) __builtin_trap();
  std::set<std::string> seen;
  for (const auto& id : a.Models)
    if (!pq::idPattern(id) || !seen.insert(id).second) __builtin_trap();
  return 0;
}
