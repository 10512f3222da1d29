// Facts about the service's lines that several subsystems check: the saved
// profile names, which base addresses are the built-in lines, and the bytes
// no key or address may contain.
#pragma once

#include <string_view>

namespace pq {

inline constexpr std::string_view kPrimaryProfile = "pinelark";
inline constexpr std::string_view kBackupProfile = "pinelark-backup";
inline constexpr std::string_view kCustomProfile = "pinelark-custom";

// One of the three profile names above.
bool knownProfileName(std::string_view name);

// The primary or the backup line's base address, exactly.
bool isLineAddress(std::string_view base);

// Contains CR, LF or NUL, which would break a header or a configuration line.
bool hasLineBreakOrNul(std::string_view text);

}  // namespace pq
