#include "ui/model_filter.h"

#include <algorithm>
#include <array>

namespace pq {

namespace {

constexpr std::array<std::string_view, 8> kPreferredModels = {
    "gpt-5.5",       "gpt-6-sol", "gpt-6-astra",  "gpt-5.6-sol",
    "gpt-5.6-terra", "gpt-5.4",   "gpt-5.4-mini", "gpt-5.3-quill-spark",
};

constexpr std::array<std::string_view, 7> kSpecialWords = {"auto-review", "realtime", "image",  "audio",
                                                           "embedding",   "tts",      "whisper"};

constexpr size_t kFallbackLimit = 20;

}  // namespace

bool specialModel(std::string_view id) {
  for (std::string_view word : kSpecialWords)
    if (id.find(word) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> visibleModels(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (std::string_view preferred : kPreferredModels) {
    if (std::find(models.begin(), models.end(), preferred) != models.end()) out.emplace_back(preferred);
  }
  if (!out.empty()) return out;

  for (const auto& id : models)
    if (!specialModel(id)) out.push_back(id);
  // std::string compares as unsigned bytes, which is the plain byte order.
  std::sort(out.begin(), out.end());
  if (out.size() > kFallbackLimit) out.resize(kFallbackLimit);
  return out;
}

}  // namespace pq
