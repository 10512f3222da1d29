// Records shared between subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pq {

// The outcome of one service check.
struct Access {
  bool OK = false;
  std::string Kind;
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
