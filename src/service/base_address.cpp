#include "service/base_address.h"

#include <array>

#include "base/text.h"
#include "base/url.h"

namespace pq {

namespace {

// Unicode white space (the White_Space property) in UTF-8: a pasted address
// often carries a no-break or ideographic space from a web page.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trimUnicodeSpace(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : kSpaces) {
      if (startsWith(s, sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
      if (endsWith(s, sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> normalizeBase(std::string_view raw) {
  auto refuse = [] { return fail("请填写不含 Key、查询参数的 HTTPS API 地址"); };
  std::string_view candidate = trimTrailingSlashes(trimUnicodeSpace(raw));

  // A bare "?" or "#" would survive as part of the base address, and the
  // "/v1/models" appended later would land in the query or fragment, so the
  // markers themselves are refused, not only their contents.
  if (!isBaseAddress(candidate)) return refuse();
  auto url = parseAbsoluteURL(candidate);

  // The version segment is only ever the end of the path: a host named "v1"
  // ("https://v1") also ends in "/v1" as text, and cutting it would leave
  // "https:" with no host at all.
  std::string_view path = url->Path;
  if (path.size() >= 3 && equalFoldASCII(path.substr(path.size() - 3), "/v1")) {
    candidate = trimTrailingSlashes(candidate.substr(0, candidate.size() - 3));
  }
  return std::string(candidate);
}

}  // namespace pq
