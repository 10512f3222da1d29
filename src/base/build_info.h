// Values fixed when the program is built (CMake cache variables).
#pragma once

#include <string_view>

namespace pq::build {

// The project version from CMake, the one place it is written.
inline constexpr std::string_view kVersion = PQ_VERSION;

std::string_view primaryURL();
std::string_view backupURL();
std::string_view backupHostPrefix();
std::string_view makerURL();
// The release manifest JSON, byte for byte as the file it was built from.
std::string_view releaseManifest();

// The build target, from the compiler, not the running machine.
std::string_view targetOS();
std::string_view targetArch();

}  // namespace pq::build
