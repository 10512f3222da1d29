#include "service/base_address.h"

#include "base/text.h"
#include "base/url.h"

namespace pq {

namespace {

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
