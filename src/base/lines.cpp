#include "base/lines.h"

#include "base/build_info.h"

namespace pq {

bool knownProfileName(std::string_view name) {
  return name == kPrimaryProfile || name == kBackupProfile || name == kCustomProfile;
}

bool isLineAddress(std::string_view base) { return base == build::primaryURL() || base == build::backupURL(); }

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace pq
