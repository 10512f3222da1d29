// Random text around a run's secrets: no secret, in any percent form, comes
// out of the redactor, and a proxy value never shows its credentials or
// its path and query.
//
// Input: three fields separated by 0x00 bytes: a proxy value, an API key,
// and the text, in which 0x01 stands for the proxy value, 0x02 for the key,
// 0x03 for the proxy's password and 0x04 for the key percent-encoded, so the
// fuzzer can weave the secrets into any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"

namespace {

std::string_view field(std::string_view& in) {
  const size_t nul = in.find('\0');
  std::string_view f = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view proxy = field(in);
  const std::string_view key = field(in);
  std::vector<std::string> secrets = pq::proxySecrets(proxy);
  for (auto& form : pq::percentForms(key)) secrets.push_back(std::move(form));

  std::string_view password;
  const size_t scheme = proxy.find("://");
  const bool schemeOK = scheme != std::string_view::npos && scheme > 0 &&
                        proxy.substr(0, scheme).find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string_view::npos;
  if (schemeOK) {
    // The user information ends at the last "@" of the authority, or else
    // at the last one before the query (a password may hold a "/").
    std::string_view rest = proxy.substr(scheme + 3);
    size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
    if (at == std::string_view::npos) at = rest.substr(0, rest.find_first_of("?#")).rfind('@');
    const size_t colon = rest.find(':');
    if (at != std::string_view::npos && colon < at) password = rest.substr(colon + 1, at - colon - 1);
  }
  const std::vector<std::string> keyForms = pq::percentForms(key);
  std::string text;
  for (char c : in) {
    if (c == '\x01') {
      text += proxy;
    } else if (c == '\x02') {
      text += key;
    } else if (c == '\x03') {
      text += password;
    } else if (c == '\x04' && keyForms.size() > 2) {
      text += keyForms[2];
    } else {
      text += c;
    }
  }

  const std::string out = pq::redactWith(text, secrets);
  for (const auto& s : secrets)
    if (!s.empty() && out.find(s) != std::string::npos) __builtin_trap();
  if (!password.empty() && out.find(password) != std::string::npos) __builtin_trap();

  // The proxy as shown: no user information and nothing after the port.
  const std::string shown = pq::proxyForDisplay(proxy);
  for (const auto& s : pq::proxySecrets(proxy))
    if (s.size() >= 4 && shown.find(s) != std::string::npos) __builtin_trap();
  if (shown.find('?') != std::string::npos) __builtin_trap();
  return 0;
}
