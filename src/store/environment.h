// The directories a setup run writes to, proven usable before anything is
// written, and a usable TMPDIR for this process and its children.
#pragma once

#include <string>
#include <vector>

#include "context/app.h"

namespace pq {

// Chooses the data directory (may move Root), proves the other directories
// setup writes to, then prepares TMPDIR.
[[nodiscard]] Status prepareEnvironment(App& app);

// The directories besides the data directory that setup proves writable and
// then writes in, in the order they are proved.
std::vector<std::string> writtenDirectories(const App& app);

// TMPDIR as this process sees it ("/tmp" when unset or empty), and the
// data directory's own fallback, Root/tmp.
std::string currentTemp();
std::string privateTemp(const App& app);

// Makes sure TMPDIR names a usable directory for this process and its
// children, falling back to Root/tmp.
[[nodiscard]] Status prepareTemp(App& app);

}  // namespace pq
