// A strict checker of absolute addresses by RFC 3986's grammar. libcurl's
// own parser is lenient (it takes "https:///path" and "%zz"), which is not
// good enough for deciding what the user may store as a service address.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pq {

// The components of an absolute address, each exactly as written (no
// percent-decoding, no case folding, no default port).
struct URLParts {
  std::string Scheme;
  bool HasUserinfo = false;  // an "@" in the authority, even with nothing before it
  std::string Userinfo;
  std::string Host;  // without the brackets of an IP literal
  std::string Port;  // digits only, may be empty
  std::string Path;
  bool HasQuery = false;  // a "?" was present, even with nothing after it
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;
};

// An absolute URI (scheme ":" hier-part ["?" query]) with an optional
// fragment, by RFC 3986's grammar: valid percent-escapes, a port of digits
// only, a valid host (reg-name, IPv4 address or IP literal). Anything outside
// the grammar (spaces, quotes, control bytes, non-ASCII) is refused.
Result<URLParts> parseAbsoluteURL(std::string_view text);

// The one rule every stored service address meets, whichever way it was
// tidied first: HTTPS with a host, no user information, and no query or
// fragment marker (the "/v1" appended later would land in either).
bool isBaseAddress(std::string_view text);

}  // namespace pq
