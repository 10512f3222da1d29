#include "base/redact.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/proxy_env.h"

namespace pq {

namespace {

constexpr size_t kMinSecret = 4;
constexpr std::string_view kMarker = "***";


std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& registry() {
  static std::vector<std::string> secrets;
  return secrets;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

std::string percentEncode(std::string_view in, const char* digits) {
  std::string out;
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

void addUnique(std::vector<std::string>& to, std::string value) {
  if (value.empty() || std::find(to.begin(), to.end(), value) != to.end()) return;
  to.push_back(std::move(value));
}

bool schemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where an address written inside a message ends: at white space, quotes,
// angle brackets, control bytes and the first non-ASCII byte (a Chinese
// sentence goes on right after an address).
bool endsAddress(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b >= 0x7F || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

// Where the user information of what follows "scheme://" ends (its "@"),
// or npos. Normally the last "@" before the first "/", "?" or "#"; when
// there is none, the last "@" before the query, since a password may hold
// an unencoded "/" as well. An "@" in the query or fragment is never one.
size_t userinfoEnd(std::string_view afterScheme) {
  const std::string_view authority = afterScheme.substr(0, afterScheme.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) return at;
  return afterScheme.substr(0, afterScheme.find_first_of("?#")).rfind('@');
}

// "scheme://userinfo@" becomes "scheme://***@", taking the last "@" before
// the address ends, so that an unencoded "@" in a password is covered too.
std::string withoutUserinfoAnywhere(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    if (pos == 0 || !schemeChar(text[pos - 1])) {
      pos += 3;
      continue;
    }
    const size_t start = pos + 3;
    size_t end = start;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    const size_t at = userinfoEnd(text.substr(start, end - start));
    if (at != std::string_view::npos) {
      out.append(text.substr(done, start - done));
      out.append(kMarker);
      done = start + at;  // keeps the "@"
    }
    pos = end;
  }
  out.append(text.substr(done));
  return out;
}

struct ProxyParts {
  std::string_view scheme;  // empty when the value has none
  std::string_view userinfo;
  bool hasUserinfo = false;
  std::string_view hostPort;
  std::string_view rest;  // path, query and fragment
};

// Lenient on purpose: a value libcurl refuses is exactly the one whose
// secrets must still be found.
ProxyParts splitProxy(std::string_view value) {
  ProxyParts p;
  std::string_view after = value;
  if (const size_t sep = value.find("://");
      sep != std::string_view::npos && std::all_of(value.begin(), value.begin() + sep, schemeChar)) {
    p.scheme = value.substr(0, sep);
    after = value.substr(sep + 3);
  }
  if (const size_t at = userinfoEnd(after); at != std::string_view::npos) {
    p.hasUserinfo = true;
    p.userinfo = after.substr(0, at);
    after = after.substr(at + 1);
  }
  const size_t end = after.find_first_of("/?#");
  p.hostPort = after.substr(0, end);
  if (end != std::string_view::npos) p.rest = after.substr(end);
  return p;
}

}  // namespace

std::vector<std::string> percentForms(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  const std::string raw(value);
  const std::string decoded = percentDecode(value);
  addUnique(out, raw);
  addUnique(out, decoded);
  for (const std::string& v : {raw, decoded}) {
    addUnique(out, percentEncode(v, "0123456789ABCDEF"));
    addUnique(out, percentEncode(v, "0123456789abcdef"));
  }
  return out;
}

std::vector<std::string> proxySecrets(std::string_view value) {
  std::vector<std::string> out;
  const ProxyParts p = splitProxy(value);
  std::vector<std::string_view> parts;
  if (p.hasUserinfo) {
    parts.push_back(p.userinfo);
    const size_t colon = p.userinfo.find(':');
    parts.push_back(p.userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.push_back(p.userinfo.substr(colon + 1));
  }
  if (!p.rest.empty()) {
    parts.push_back(p.rest);
    parts.push_back(p.rest.substr(1));
    if (const size_t q = p.rest.find('?'); q != std::string_view::npos) {
      std::string_view query = p.rest.substr(q + 1);
      parts.push_back(query);
      while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        if (const size_t eq = field.find('='); eq != std::string_view::npos) parts.push_back(field.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      }
    }
  }
  for (std::string_view part : parts)
    for (auto& form : percentForms(part)) addUnique(out, std::move(form));
  return out;
}

std::vector<std::string> knownSecrets() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(registryMutex());
    out = registry();
  }
  const auto collect = [&out](std::string_view name) {
    const char* v = std::getenv(name.data());
    if (v == nullptr || *v == '\0') return;
    for (auto& s : proxySecrets(v))
      if (s.size() >= kMinSecret) addUnique(out, std::move(s));
  };
  for (const std::string_view name : kProxyVariables) collect(name);
  for (const std::string_view name : kOtherProxyVariables) collect(name);
  return out;
}

void addSecret(std::string_view value) {
  if (value.size() < kMinSecret) return;
  std::lock_guard lock(registryMutex());
  for (auto& form : percentForms(value))
    if (form.size() >= kMinSecret) addUnique(registry(), std::move(form));
}

std::string redactWith(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s = withoutUserinfoAnywhere(text);
  // Marks every byte inside an occurrence of a secret first, so that
  // overlapping secrets are all covered; each covered run becomes one marker.
  std::vector<bool> covered(s.size(), false);
  bool any = false;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
      any = true;
    }
  }
  std::string out;
  if (any) {
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (!covered[i]) {
        out += s[i];
      } else if (i == 0 || !covered[i - 1]) {
        out.append(kMarker);
      }
    }
  } else {
    out = std::move(s);
  }
  // A secret made of marker characters could reappear across a marker and
  // its neighbours; then nothing of the text is safe to show.
  for (const auto& secret : secrets) {
    if (!secret.empty() && out.find(secret) != std::string::npos) {
      const bool markerSafe = std::none_of(secrets.begin(), secrets.end(), [](const std::string& x) {
        return !x.empty() && kMarker.find(x) != std::string_view::npos;
      });
      return markerSafe ? std::string(kMarker) : std::string();
    }
  }
  return out;
}

std::string redact(std::string_view text) { return redactWith(text, knownSecrets()); }

std::string proxyForDisplay(std::string_view value) {
  const ProxyParts p = splitProxy(value);
  std::string shown = p.scheme.empty() ? "http://" : std::string(p.scheme) + "://";
  shown += p.hostPort;
  auto secrets = knownSecrets();
  for (auto& s : proxySecrets(value))
    if (s.size() >= kMinSecret) addUnique(secrets, std::move(s));
  return redactWith(shown, secrets);
}

}  // namespace pq
