#include "base/lines.h"

#include "base/build_info.h"

namespace pq {

bool knownProfileName(std::string_view name) {
  return name == kPrimaryProfile || name == kBackupProfile || name == kCustomProfile;
}

bool isLineAddress(std::string_view base) { return base == build::primaryURL() || base == build::backupURL(); }

std::vector<SavedLine> savedLines(std::string_view base) {
  if (!isLineAddress(base)) return {{kCustomProfile, std::string(base)}};
  return {{kPrimaryProfile, std::string(build::primaryURL())}, {kBackupProfile, std::string(build::backupURL())}};
}

std::string_view defaultProfile(std::string_view base) {
  if (!isLineAddress(base)) return kCustomProfile;
  return base.find(build::backupHostPrefix()) != std::string_view::npos ? kBackupProfile : kPrimaryProfile;
}

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace pq
