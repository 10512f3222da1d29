// The directories a setup run writes to, proven usable before anything is
// written, and a usable TMPDIR for this process and its children.
#pragma once

#include "app/app.h"

namespace pq {

// Chooses the data directory (may move Root), proves the other directories
// setup writes to, then prepares TMPDIR.
[[nodiscard]] Status prepareEnvironment(App& app);

// Makes sure TMPDIR names a usable directory for this process and its
// children, falling back to Root/tmp.
[[nodiscard]] Status prepareTemp(App& app);

}  // namespace pq
