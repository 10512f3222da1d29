// Finding a compatible Quill.
#pragma once

#include <string>

#include "app/app.h"

namespace pq {

// Both probes pass for the executable at `path`.
bool compatible(const std::string& path);
// The absolute path of a usable Quill, or "".
std::string findQuill(App& app);

}  // namespace pq
