// The TLS trust rule for every HTTPS client of the program.
#pragma once

#include <string>

typedef void CURL;

namespace pq {

// Verification on; the system's trust roots, with the bundle named by
// SSL_CERT_FILE and the hashed directory named by SSL_CERT_DIR in place of
// the system's own, as OpenSSL reads them (libcurl itself ignores both
// variables). Proxies are left to libcurl, which reads the usual
// environment variables.
void applyTrust(CURL* handle);

// curl_global_init once, thread-safe.
void ensureCurl();

// What a problem report needs about an exchange that failed, one fact a
// line: libcurl's error (`code`, and `errorBuffer` when the handle had
// one), the host and port tried and the address reached, the proxy in use,
// the TLS verification result, the HTTP status and a redirect target.
// Addresses lose any user name and password; no request header appears.
std::string transferDetail(CURL* handle, int code, const char* errorBuffer);

// `url` without its user name and password (a proxy's often carry them).
std::string withoutUserinfo(const std::string& url);

}  // namespace pq
