// Regular expressions for the tests, instantiated once here: <regex> adds
// seconds to the build of every file that includes it.
#pragma once

#include <string>

namespace pqtest {

// Whether the whole of `text` matches the ECMAScript `pattern`.
bool fullMatch(const std::string& text, const std::string& pattern);
// `text` with every match of `pattern` replaced by `with` ($& and $1 work).
std::string replaceAll(const std::string& text, const std::string& pattern, const std::string& with);

}  // namespace pqtest
