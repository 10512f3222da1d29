// JSON by the classic rules used throughout the program: on writing, member
// names are the field names and <, > and & inside strings are escaped as
// \u003c, \u003e and \u0026 (U+2028 and U+2029 too); on reading, member names
// match field names in any letter case (each match is decoded in turn, so the
// last one wins and a type error in any of them fails), unknown members are
// ignored whatever they hold, a lone surrogate escape reads as U+FFFD, and a
// leading byte-order mark is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace pq::json {

using Value = nlohmann::ordered_json;

// Containers nest at most this deep. Real documents stay within a few
// levels; the bound keeps hostile ones from exhausting the stack when a
// tree is copied or compared.
inline constexpr int kMaxDepth = 512;

// Parses a whole document; an error on malformed text, trailing data, a
// leading BOM or nesting deeper than kMaxDepth. A number too large for a
// double reads as 1e308 (or -1e308), a value no field of ours accepts, so
// it fails only where a field is read, as by the classic rules. Never
// throws.
Result<Value> parse(std::string_view text);

// The text as the classic rules read it, where nlohmann would refuse it: a
// lone surrogate escape becomes U+FFFD (the escape after it is read on its
// own), and a number beyond a double becomes the largest power of ten one
// holds. `text` itself is returned when nothing needs a change, else the
// changed copy in `buffer`. One pass; parse() reads through it, and so must
// any reader that walks a document without building it.
std::string_view classicText(std::string_view text, std::string& buffer);

// Compact (indent < 0) or indented text by the classic rules. Invalid UTF-8
// in strings is replaced, never thrown.
std::string dump(const Value& value, int indent = -1);

// The member of `object` whose name equals `field` in any letter case; the
// last such member in document order. Null when absent or not an object.
const Value* member(const Value& object, std::string_view field);
// Every such member, in document order.
std::vector<const Value*> members(const Value& object, std::string_view field);

// Reads a text field from every matching member in turn: null leaves the
// field as it was, a string sets it, anything else is an error.
Status readText(const Value& object, std::string_view field, std::string& out);

// State as compact (record) or indented (saved profile) JSON.
std::string encodeState(const State& state, int indent = -1);
Result<State> decodeState(std::string_view text);

}  // namespace pq::json
