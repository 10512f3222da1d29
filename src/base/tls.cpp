#include "base/tls.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace pq {

namespace {

// A portable release carries its own TLS stack, whose compiled-in bundle
// path is the build machine's and missing on other distributions. So the
// trust roots are looked up where the common distributions keep them.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL, Arch
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kBundleDir = "/etc/ssl/certs";

struct Trust {
  std::string file;
  std::string dir;
};

bool readableFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, R_OK) == 0;
}

bool readableDir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, R_OK | X_OK) == 0;
}

const Trust& systemTrust() {
  static const Trust found = [] {
    Trust t;
    for (const char* f : kBundleFiles) {
      if (readableFile(f)) {
        t.file = f;
        return t;
      }
    }
    if (readableDir(kBundleDir)) t.dir = kBundleDir;
    return t;
  }();
  return found;
}

}  // namespace

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyTrust(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, f);
    return;
  }
  // Nothing found leaves libcurl's own defaults; verification stays on, so
  // an unknown layout fails closed rather than trusting anything.
  const Trust& t = systemTrust();
  if (!t.file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, t.file.c_str());
  } else if (!t.dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, t.dir.c_str());
  }
}

}  // namespace pq
