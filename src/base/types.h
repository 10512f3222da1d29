// Records shared between subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pq {

// What one service check found; each kind has its own message and default
// answer in the connection step.
enum class AccessKind { Ok, Empty, Invalid, Key, Permission, Unsupported, Limit, Redirect, Network, Address, Group };

// The kind's lower-case word ("ok", "key", ...), for diagnostics and tests.
std::string_view accessKindName(AccessKind kind);

// The outcome of one service check.
struct Access {
  bool OK = false;
  AccessKind Kind = AccessKind::Network;
  std::vector<std::string> Models;
  // The technical cause of a failed check, for the diagnostic mode only.
  std::string Detail;
};

// One release manifest entry.
struct Asset {
  std::string Platform;
  std::string Version;
  std::string Name;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
};

// A saved launch profile; KeyFile is always empty.
struct State {
  std::string Profile;
  std::string Executable;
  std::string QuillHome;
  std::string Workspace;
  std::string KeyFile;
};

}  // namespace pq
