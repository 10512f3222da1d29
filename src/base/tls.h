// The TLS trust rule for every HTTPS client of the program.
#pragma once

typedef void CURL;

namespace pq {

// Verification on; the system's trust roots, or the bundle named by
// SSL_CERT_FILE when set (libcurl itself ignores that variable). Proxies are
// left to libcurl, which reads the usual environment variables.
void applyTrust(CURL* handle);

// curl_global_init once, thread-safe.
void ensureCurl();

}  // namespace pq
