// Starting Quill for a saved profile.
#pragma once

#include <string>

#include "context/app.h"

namespace pq {

// Makes the saved profile Quill's default configuration, then runs Quill in
// the foreground terminal. Leaves the whole process in the profile's
// workspace; the switched default stays even when a later step fails.
Status launch(App& app, const std::string& profile);
// launch, then an interactive shell that already finds quill. A failed
// Quill outweighs whatever the shell returns.
Status launchWithRefreshedTerminal(App& app, const std::string& profile);

}  // namespace pq
