// Which of the models a key can see are offered, and which are not text
// models at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pq {

// True when the identifier contains, case-sensitively, one of the words of
// speech, image, embedding, real-time or review models.
bool specialModel(std::string_view id);

// The short list shown first: the preferred models the key can see, in the
// preferred order; without any, up to 20 non-special models in byte order.
std::vector<std::string> visibleModels(const std::vector<std::string>& models);

}  // namespace pq
