// Pieces of the setup wizard that are worth checking on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/app.h"
#include "store/profiles.h"

namespace pq {

// The setup wizard.
Status configure(App& app);

// The platform as the banner names it, from OS and Arch.
std::string platformLabel(const OS& os, std::string_view arch);

// What step 4 prints once everything is saved, up to the start question.
void printSummary(App& app, const std::string& model, const std::string& base, const Saved& saved);

}  // namespace pq
