// Finding a compatible Quill.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "context/app.h"

namespace pq {

// Each of Quill's two probes may take this long before it is killed.
inline constexpr std::chrono::milliseconds kProbeLimit{15000};

// Both probes pass for the executable at `path`.
bool compatible(const std::string& path);
bool compatible(const std::string& path, std::chrono::milliseconds limit);

// The absolute path of a usable Quill, or "".
std::string findQuill(App& app);
std::string findQuill(App& app, std::chrono::milliseconds limit);

}  // namespace pq
