// The application context of one run. It knows no subsystem: every
// subsystem takes it by reference, and the wizard sits on top of them all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace pq {

class UI;

// The system a run is on. Its files, launchers and shell follow the kind;
// the name is how release packages and reports spell it ("linux",
// "darwin", else what the build was made for).
class OS {
 public:
  OS() = default;
  explicit OS(std::string_view name);
  bool isLinux() const { return kind_ == Kind::Linux; }
  bool isDarwin() const { return kind_ == Kind::Darwin; }
  // One of the systems the program is made for.
  bool supported() const { return kind_ != Kind::Other; }
  const std::string& name() const { return name_; }

 private:
  enum class Kind { Linux, Darwin, Other };
  Kind kind_ = Kind::Other;
  std::string name_;
};

// The service check: whether `key` works at the base address `base`.
using ServiceCheck = std::function<Access(std::string_view base, std::string_view key)>;

struct App {
  std::string Home;
  std::string Root;
  std::string QuillHome;
  std::string Workspace;
  pq::OS OS;
  std::string Arch;
  pq::UI& UI;
  // The service check; the entry wires in the model-listing check.
  ServiceCheck check;
  bool NeedsTerminalRefresh = false;
};

// Builds the context from the environment. Creates nothing on disk.
Result<App> newApp(pq::UI& ui, ServiceCheck check = {});

// The per-user configuration directory on `os` (macOS's, or else the XDG
// rule), from the environment; fails when $HOME is unset or
// $XDG_CONFIG_HOME is relative.
Result<std::string> userConfigDir(const OS& os);

// Where the data directory may live, in order of preference: `root` first,
// then the two fall-backs below `home`.
std::vector<std::string> dataDirCandidates(const std::string& home, const std::string& root);

// The home directory must already be a directory: a run never creates it
// or its parents (as root, a HOME of /nonexistent would otherwise be made).
Status checkHome(const App& app);

// Home/.local/bin: where the `quill` command entry lives and what the PATH
// block, the refreshed shell and the directory checks name.
std::string commandDir(const App& app);

// The XDG base directories of the user's files: $XDG_CONFIG_HOME or
// $XDG_DATA_HOME when absolute, else Home/.config or Home/.local/share. A
// relative value is ignored, as the XDG rules say.
std::string configHome(const App& app);
std::string dataHome(const App& app);

std::string identityNotice(int euid, std::string_view home);

}  // namespace pq
