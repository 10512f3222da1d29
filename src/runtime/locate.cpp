#include "runtime/locate.h"

namespace pq {

bool compatible(const std::string&) { return false; }
std::string findQuill(App&) { return ""; }

}  // namespace pq
