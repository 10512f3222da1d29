// The sweep of a run: what an earlier run of ours left when it was killed
// (temporaries of whole-file replacements, probe directories, partial
// downloads, staging directories) goes, and nothing that a run still alive
// holds, nothing of the user's and nothing in a folder others can change.
#pragma once

#include <string>
#include <vector>

#include "context/app.h"
#include "fs/made.h"

namespace pq {

// One folder a run writes in and the kinds of fs/made.h it makes there.
struct SweptFolder {
  std::string dir;
  std::vector<Made> kinds;
};

// Every folder a run of ours makes something in, taken from the functions
// that choose where to write: the data directory and its folders, the
// directories setup proves, TMPDIR and Root/tmp, the home folder, the
// command directory, the start-up files' folders (link targets' included),
// the menu and desktop folders, and `quillHome` with its backup
// directories. A folder appears once, with every kind made there.
std::vector<SweptFolder> sweptFolders(const App& app, const std::string& quillHome);

// Sweeps every folder of sweptFolders(). Runs after the directory checks;
// each folder is checked again by the sweep itself (fs/leftovers.h).
void sweepRunLeftovers(const App& app, const std::string& quillHome);
// What sweepRunLeftovers would remove now, by the same rules (names of the
// table, this user's, no living run holding them, folders closed to
// others), with nothing removed.
std::vector<std::string> runLeftovers(const App& app, const std::string& quillHome);

}  // namespace pq
