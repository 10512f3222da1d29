// JSON by the classic rules used throughout the program: on writing, member
// names are the field names and <, > and & inside strings are escaped as
// \u003c, \u003e and \u0026 (U+2028 and U+2029 too); on reading, member names
// match field names in any letter case (the last match wins), unknown members
// are ignored, a leading byte-order mark is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/types.h"

namespace pq::json {

using Value = nlohmann::ordered_json;

// Parses a whole document; nullopt-like error on malformed text, trailing
// data or a leading BOM. Never throws.
Result<Value> parse(std::string_view text);

// Compact (indent < 0) or indented text by the classic rules. Invalid UTF-8
// in strings is replaced, never thrown.
std::string dump(const Value& value, int indent = -1);

// The member of `object` whose name equals `field` in any letter case; the
// last such member in document order. Null when absent or not an object.
const Value* member(const Value& object, std::string_view field);

// Reads a text field: absent or null leave it empty; a non-string is an error.
Status readText(const Value& object, std::string_view field, std::string& out);

// State as compact (record) or indented (saved profile) JSON.
std::string encodeState(const State& state, int indent = -1);
Result<State> decodeState(std::string_view text);

}  // namespace pq::json
