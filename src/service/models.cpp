#include "service/models.h"

namespace pq {

// Replaced by the real model listing.
Access checkAccess(std::string_view, std::string_view) { return Access{false, "network", {}}; }

}  // namespace pq
