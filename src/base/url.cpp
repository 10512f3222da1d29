/*
 * Checks absolute addresses against RFC 3986's grammar without decoding or folding anything.
 * parseAbsoluteURL checks the scheme, then cuts the fragment at the first "#", the query at the
 * first "?", and a "//" authority at the next "/", and leaves the rest as the path. Each component
 * is checked by validEscaped with its own byte predicate. Bracketed hosts go to the IPv6 and
 * IPvFuture checks. isBaseAddress then narrows a successful parse to the shape a stored service
 * address must have.
 */
#include "base/url.h"

#include "base/text.h"

namespace pq {

namespace {

// Plain ASCII ranges, so every byte of 0x80 and above fails these tests whatever the signedness of
// char, which is how non-ASCII text is refused.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True when every byte is allowed by `ok` or starts a valid "%" HEXDIG HEXDIG.
template <class Pred>
bool validEscaped(std::string_view s, Pred ok) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more bytes: "a%4" (size 3, i=1) fails because 3 >= 3, while "%41"
      // (i=0) passes.
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // Skips the two hex digits so they are never tested with `ok`; the loop's ++i then moves
      // past the escape.
      i += 2;
    } else if (!ok(c)) {
      return false;
    }
  }
  return true;
}

// pct-encoded, the rest of RFC 3986's pchar, is handled by validEscaped, not here.
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// h16 = 1*4HEXDIG
bool validH16(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (!isHex(c)) return false;
  return true;
}

// dec-octet = 0-255 without leading zeros
bool validDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  // "0" is allowed, but "00" and "01" are refused.
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v <= 255;
}

bool validIPv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // An empty piece, as in "1..2" or a trailing ".", fails validDecOctet. Npos takes the rest of
    // the text as the last piece.
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!validDecOctet(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// A run of ":"-separated pieces: h16 groups, the last of which may be an
// IPv4 address (counting as two groups). Empty text has no groups.
bool countGroups(std::string_view s, bool mayEndInIPv4, int& groups) {
  groups = 0;
  // Lets "::" stand at the very start or end. Within text, an empty piece such as the end of "a:"
  // still fails validH16.
  if (s.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    std::string_view part = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos && mayEndInIPv4 && part.find('.') != std::string_view::npos) {
      if (!validIPv4(part)) return false;
      groups += 2;
      return true;
    }
    if (!validH16(part)) return false;
    ++groups;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool validIPv6(std::string_view s) {
  size_t gap = s.find("::");
  // Without "::" exactly eight groups are needed.
  if (gap == std::string_view::npos) {
    int groups = 0;
    return countGroups(s, true, groups) && groups == 8;
  }
  std::string_view head = s.substr(0, gap);
  std::string_view tail = s.substr(gap + 2);
  // Only one "::" may appear. A run like ":::" leaves an empty first piece in the tail, which
  // countGroups refuses.
  if (tail.find("::") != std::string_view::npos) return false;
  int h = 0, t = 0;
  if (!countGroups(head, false, h) || !countGroups(tail, true, t)) return false;
  // "::" stands for at least one group, so the written groups may number at most seven. For "1::",
  // h=1 and t=0.
  return h + t <= 7;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validIPvFuture(std::string_view s) {
  // "v1.x" is the shortest form: "v", one hex digit, ".", one character.
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.', 1);
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
  for (size_t i = 1; i < dot; ++i)
    if (!isHex(s[i])) return false;
  for (size_t i = dot + 1; i < s.size(); ++i)
    if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
  return true;
}

// Every refusal returns this same error, so a caller cannot tell which component failed.
Error badURL() { return newError("地址格式不正确"); }

Status parseAuthority(std::string_view auth, URLParts& out) {
  // The last "@" ends the userinfo. Any earlier "@" stays in the userinfo and fails its check,
  // because "@" is not allowed there.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    out.HasUserinfo = true;
    out.Userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    if (!validEscaped(out.Userinfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
      return fail(badURL());
  }
  std::string_view portPart;
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return fail(badURL());
    std::string_view literal = auth.substr(1, close - 1);
    // Empty brackets "[]" fail both checks.
    if (!validIPv6(literal) && !validIPvFuture(literal)) return fail(badURL());
    out.Host = literal;
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(badURL());
      hasPort = true;
      portPart = rest.substr(1);
    }
  } else {
    // A reg-name holds no ":", so any later colon lands in the port and fails the digit test.
    size_t colon = auth.find(':');
    std::string_view host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portPart = auth.substr(colon + 1);
    }
    // IPv4 addresses are a subset of reg-name, so one check covers both.
    if (!validEscaped(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return fail(badURL());
    out.Host = host;
  }
  // An empty port, as in "host:", passes.
  if (hasPort) {
    for (char c : portPart)
      if (!isDigit(c)) return fail(badURL());
    out.Port = portPart;
  }
  return {};
}

}  // namespace

Result<URLParts> parseAbsoluteURL(std::string_view text) {
  URLParts out;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return fail(badURL());
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return fail(badURL());
  }
  out.Scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.HasFragment = true;
    out.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!validEscaped(out.Fragment, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return fail(badURL());
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.HasQuery = true;
    out.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!validEscaped(out.Query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return fail(badURL());
  }

  std::string_view path = rest;
  if (startsWith(rest, "//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (auto st = parseAuthority(rest.substr(0, slash), out); !st) return fail(st.error());
    // When no "/" follows the authority, the path is empty. Otherwise it keeps its leading "/".
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // A path without an authority cannot begin with "//": that was taken as an
  // authority above. After a scheme a rootless first segment may hold ":".
  if (!validEscaped(path, [](char c) { return isPchar(c) || c == '/'; })) return fail(badURL());
  out.Path = path;
  return out;
}

bool isBaseAddress(std::string_view text) {
  auto url = parseAbsoluteURL(text);
  return url && equalFoldASCII(url->Scheme, "https") && !url->Host.empty() && !url->HasUserinfo && !url->HasQuery &&
         !url->HasFragment;
}

}  // namespace pq
