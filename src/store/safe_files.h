// Safe files and directories of the program's own.
#pragma once

#include "app/app.h"

namespace pq {

// Chooses the data directory and proves the directories usable; may move Root.
Status prepareEnvironment(App& app);

}  // namespace pq
