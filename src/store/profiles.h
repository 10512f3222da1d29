// Step 4 of the wizard: save everything.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"

namespace pq {

struct Saved {
  std::string Profile;
  std::vector<std::string> Launchers;  // in the order they were made
};

Result<Saved> save(App& app, const std::string& quill, const std::string& base, const std::string& key,
                   const std::string& model);

}  // namespace pq
