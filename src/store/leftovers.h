// The sweep at the start of a run: what an earlier run of ours left when it
// was killed (temporaries of whole-file replacements, partial downloads,
// staging directories) goes, and nothing that a run still alive holds.
#pragma once

#include <string>

#include "app/app.h"

namespace pq {

// Sweeps every directory a run of ours writes temporaries in: the data
// directory `Root` and its folders, the home folder and its command
// directory, the menu and desktop folders, and `quillHome` with its backup
// directories.
void sweepRunLeftovers(const App& app, const std::string& quillHome);

}  // namespace pq
