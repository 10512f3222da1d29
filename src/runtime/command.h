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

// The command entry in commandDir(app).
std::string commandEntry(const App& app);

// The marked block appended to a start-up file.
std::string pathBlock(const std::string& commandDirectory);
// A start-up file's new content: the first marked block cut out, trailing
// line feeds dropped, `block` appended. Fails when a begin marker has no end
// marker after it.
Result<std::string> updateStartupBlock(std::string_view content, std::string_view block);

}  // namespace pq
