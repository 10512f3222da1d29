// Installing the pinned Quill release.
#pragma once

#include <string>

#include "app/app.h"

namespace pq {

// The absolute path of the installed Quill executable.
Result<std::string> installRuntime(App& app);

}  // namespace pq
