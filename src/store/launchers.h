// Launchers: a private copy of this program (the runner) that survives the
// downloaded setup program being moved or deleted, and per profile a
// launcher script plus desktop entries that run it as "launch PROFILE".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/app.h"

namespace pq {

struct RunnerOptions {
  // The program to copy; empty means the running program.
  std::string Source;
};

// Root/programs/<version>-<first 12 hex digits of SHA-256>/pinelark-quill-setup,
// written once per build and never rewritten.
Result<std::string> copyRunner(App& app, const RunnerOptions& options = {});

// Writes the launcher script (the only essential file), then on macOS its
// Desktop copy and on Linux the application-menu and desktop entries, each
// where its folder lets it: a refusal is said in a line and passed over.
// Returns the written paths in that order.
Result<std::vector<std::string>> shortcuts(App& app, const std::string& runner, const std::string& profile);

// Where shortcuts() puts the desktop entry or copy: on Linux the DESKTOP
// folder of the user's user-dirs.dirs (absolute, or relative to $HOME, and
// not $HOME itself), read as text and never run; else Home/Desktop.
std::string desktopFolder(const App& app);
// Where the application-menu entries go: DATA/applications (app/app.h).
std::string menuFolder(const App& app);

// `text` quoted as one argument of a desktop entry's Exec line.
std::string desktopArg(std::string_view text);

// The file texts, exposed for tests.
std::string launcherLabel(std::string_view profile);
std::string launcherScript(const std::string& root, const std::string& runner, const std::string& profile);
std::string desktopEntry(const std::string& label, const std::string& runner, const std::string& profile);

}  // namespace pq
