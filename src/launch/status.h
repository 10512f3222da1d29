// `pinelark-quill-setup status`: a plain-text report of what a launch would
// use, for the user to read or paste into a problem report. It only reads:
// nothing on disk is created, changed or removed.
#pragma once

#include "context/app.h"

namespace pq {

// Prints the report through the UI and returns 0 when everything a launch
// needs is in place, else 1, the first problem named in the last line.
int status(App& app);

}  // namespace pq
