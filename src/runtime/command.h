// The quill command entry, its record and the PATH blocks.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"

namespace pq {

bool pathContains(std::string_view list, std::string_view directory);
// The command entry's path maps to its recorded executable ("" when no
// usable record exists); every other path comes back unchanged.
std::string resolveCommand(const App& app, const std::string& path);
Status installCommand(App& app, const std::string& executable);

}  // namespace pq
