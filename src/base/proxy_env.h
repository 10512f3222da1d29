// The environment variables that name a proxy, as libcurl reads them: the
// redactor masks their credentials, the transfer diagnostics say which one
// a request used, and the status report lists them. Each is a literal, so
// data() is a C string for getenv.
#pragma once

#include <string_view>

namespace pq {

// What libcurl takes a proxy from for an HTTPS address, in the order it
// tries them.
inline constexpr std::string_view kHttpsProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// Every variable libcurl takes a proxy from, whatever the scheme.
inline constexpr std::string_view kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                       "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};

// Proxies that other tools of the user's read: libcurl ignores them, but a
// credential in them is still a secret.
inline constexpr std::string_view kOtherProxyVariables[] = {"socks_proxy", "SOCKS_PROXY"};

// The hosts that bypass the proxy.
inline constexpr std::string_view kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

}  // namespace pq
