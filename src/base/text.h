// Small text and path helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pq {

// Lexical cleaning: repeated separators collapsed, "." removed, ".."
// resolved where possible, trailing slash dropped. "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins with one separator between non-empty elements, then cleans.
std::string joinPath(std::initializer_list<std::string_view> parts);
// Resolves a relative path against the current directory, then cleans.
// The current directory may be longer than PATH_MAX; a deleted one is an
// error that says so.
Result<std::string> absolutePath(std::string_view path);
// The current working directory.
Result<std::string> workingDirectory();
// Whether a path can be written into scripts, records and desktop entries
// as it is: valid UTF-8 without control characters.
bool plainPathText(std::string_view path);

// The one UTF-8 decoder: the character starting at text[at], or Length 0
// where the bytes there are no valid character (cut short, overlong,
// a surrogate, above U+10FFFF).
struct UTF8Char {
  char32_t CodePoint = 0;
  size_t Length = 0;
};
UTF8Char decodeUTF8(std::string_view text, size_t at);
// Whether the whole text is valid UTF-8.
bool validUTF8(std::string_view text);
// Whether `text` is the beginning of a valid character whose other bytes
// have not come yet (a character split across reads).
bool unfinishedUTF8(std::string_view text);
bool isAbsolute(std::string_view path);

// Wraps in single quotes; each single quote inside becomes '"'"'.
std::string shellQuote(std::string_view text);

// Leading and trailing white space (space, \t, \n, \v, \f, \r) removed.
std::string_view trimSpace(std::string_view text);
// Leading and trailing Unicode white space (the White_Space property: the
// ASCII blanks, no-break, ideographic and the other wide spaces) removed:
// text pasted from a web page or chat often carries some.
std::string_view trimUnicodeSpace(std::string_view text);

// Removes the last character: all of a valid UTF-8 character, or one stray byte.
void dropLastChar(std::string& text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// Where `line` stands as a whole line of `text` (a CR before the line feed
// allowed), searching from `from` on; npos when it does not.
size_t findWholeLine(std::string_view text, std::string_view line, size_t from = 0);
bool contains(std::string_view text, std::string_view needle);
// Equal when ASCII letters are compared without regard to case.
bool equalFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view text, char sep);

// The identifier rule ^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$ on the whole text.
bool idPattern(std::string_view id);

}  // namespace pq
