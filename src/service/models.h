// The model-listing check of a key against a service.
#pragma once

#include <string_view>

#include "base/types.h"

namespace pq {

// One GET of base + "/v1/models"; every outcome is a kind, never an error.
Access checkAccess(std::string_view base, std::string_view key);

}  // namespace pq
