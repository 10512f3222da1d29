// Facts about the service's lines that several subsystems check: the saved
// profile names, which base addresses are the built-in lines, and the bytes
// no key or address may contain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pq {

inline constexpr std::string_view kPrimaryProfile = "pinelark";
inline constexpr std::string_view kBackupProfile = "pinelark-backup";
inline constexpr std::string_view kCustomProfile = "pinelark-custom";
// Every profile name, in the order the lines are listed to the user.
inline constexpr std::string_view kProfiles[] = {kPrimaryProfile, kBackupProfile, kCustomProfile};

// One of the three profile names above.
bool knownProfileName(std::string_view name);

// The primary or the backup line's base address, exactly.
bool isLineAddress(std::string_view base);

// One line a save writes: its profile name and the base address saved for it.
struct SavedLine {
  std::string_view profile;
  std::string base;
};
// The lines a save of `base` writes, in order: both PineLark lines for
// either line address (each with its own address), else the custom line.
std::vector<SavedLine> savedLines(std::string_view base);
// The line that config.toml names after a save of `base`.
std::string_view defaultProfile(std::string_view base);

// Contains CR, LF or NUL, which would break a header or a configuration line.
bool hasLineBreakOrNul(std::string_view text);

}  // namespace pq
