// Step 2 of the wizard: read the key and check it.
#pragma once

#include <string>
#include <vector>

#include "context/app.h"

namespace pq {

struct Connection {
  std::string Base;  // differs from the given one after a line switch
  std::string Key;
  std::vector<std::string> Models;
};

Result<Connection> connection(App& app, const std::string& base);

}  // namespace pq
