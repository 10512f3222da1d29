#include "base/types.h"

namespace pq {

std::string_view accessKindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::Ok: return "ok";
    case AccessKind::Empty: return "empty";
    case AccessKind::Invalid: return "invalid";
    case AccessKind::Key: return "key";
    case AccessKind::Permission: return "permission";
    case AccessKind::Unsupported: return "unsupported";
    case AccessKind::Limit: return "limit";
    case AccessKind::Redirect: return "redirect";
    case AccessKind::Network: return "network";
    case AccessKind::Address: return "address";
    case AccessKind::Group: return "group";
  }
  return "network";
}

}  // namespace pq
