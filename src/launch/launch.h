// Starting Quill for a saved profile.
#pragma once

#include <string>

#include "app/app.h"

namespace pq {

Status launch(App& app, const std::string& profile);
// The handoff to a shell that already finds quill.
Status launchWithRefreshedTerminal(App& app, const std::string& profile);

}  // namespace pq
