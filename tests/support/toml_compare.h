// The test oracle for TOML documents.
#pragma once

#include "configwriter/toml.h"

namespace pqtest {

// Same shape, types and values, floats compared bit for bit (any NaN equals
// any NaN); whether a table was written inline does not count.
bool sameTree(const toml::node& a, const toml::node& b);

}  // namespace pqtest
