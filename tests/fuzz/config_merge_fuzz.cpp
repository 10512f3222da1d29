// Any bytes as config.toml, read, merged and written in memory: no crash, and
// whatever is read comes out as TOML that holds exactly the merged tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/build_info.h"
#include "configwriter/document.h"
#include "support/toml_compare.h"

namespace cw = pq::configwriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = cw::parseConfig(bytes);
  if (!doc) return 0;

  // The first byte picks a custom service or a PineLark line, so both
  // provider IDs meet whatever model_providers the input holds.
  const std::string_view base = size > 0 && (data[0] & 1) ? "https://llm.example.org/it's" : pq::build::primaryURL();
  cw::merge(*doc, base, "sk-\"fuzz'\tkey", "vendor/model:1.0");
  if (doc->get_as<std::string>("model") == nullptr || doc->contains("profile")) std::abort();

  // A parsed document holds only valid UTF-8, so writing cannot fail.
  auto text = cw::writeDocument(*doc);
  if (!text) std::abort();
  if (text->starts_with("\xEF\xBB\xBF")) std::abort();
  auto again = cw::parseConfig(*text);
  if (!again || !pqtest::sameTree(*doc, *again)) std::abort();
  // Writing is stable: the written document writes the same text again.
  auto second = cw::writeDocument(*again);
  if (!second || *second != *text) std::abort();
  return 0;
}
