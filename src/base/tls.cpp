#include "base/tls.h"

#include <curl/curl.h>
#include <openssl/x509.h>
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
  // As OpenSSL reads them, and libcurl does not: SSL_CERT_FILE replaces the
  // bundle file and SSL_CERT_DIR the hashed directory (or a colon-separated
  // list of them, certificates named by subject hash as c_rehash makes
  // them); each replaces only its own default. Nothing found leaves
  // libcurl's own defaults; verification stays on, so an unknown layout
  // fails closed rather than trusting anything.
  const Trust& t = systemTrust();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file == nullptr || *file == '\0') file = t.file.empty() ? nullptr : t.file.c_str();
  if (dir == nullptr || *dir == '\0') dir = t.dir.empty() ? nullptr : t.dir.c_str();
  if (file != nullptr) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (dir != nullptr) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
}

std::string withoutUserinfo(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "?";
  std::string out = "?";
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

std::string hostAndPort(const char* url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "?";
  std::string out = "?";
  if (url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(host) + ":" + port;
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The proxy libcurl takes from the environment for an HTTPS address.
std::string proxyInUse() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string line = withoutUserinfo(v) + "（" + name + "）";
    for (const char* skip : {"no_proxy", "NO_PROXY"}) {
      const char* n = std::getenv(skip);
      if (n != nullptr && *n != '\0') {
        line += "；" + std::string(skip) + "=" + n;
        break;
      }
    }
    return line;
  }
  return "无";
}

}  // namespace

std::string transferDetail(CURL* h, int code, const char* errorBuffer) {
  std::string out = "libcurl：" + std::string(curl_easy_strerror(static_cast<CURLcode>(code))) + "（CURLcode " +
                    std::to_string(code) + "）";
  if (errorBuffer != nullptr && *errorBuffer != '\0') out += "：" + std::string(errorBuffer);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A redirect that libcurl refused leaves its target as the effective
  // address, although nothing was sent there.
  const bool refusedRedirect = status >= 300 && status < 400 && code != CURLE_OK;
  char* url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  out += refusedRedirect ? "\n未跟随的跳转目标：" + withoutUserinfo(url ? url : "") : "\n地址：" + hostAndPort(url);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0') out += "（已连接 " + std::string(ip) + ":" + std::to_string(port) + "）";
  out += "\n代理：" + proxyInUse();
  curl_off_t handshake = 0;
  long verify = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshake);
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (verify != 0) {
    out += "\nTLS 证书验证：失败（" + std::to_string(verify) + "：" + X509_verify_cert_error_string(verify) + "）";
  } else if (handshake > 0) {
    out += "\nTLS 证书验证：通过";
  } else {
    out += "\nTLS 证书验证：握手未完成";
  }
  if (status > 0) out += "\nHTTP 状态：" + std::to_string(status);
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr && *redirect != '\0') out += "\n跳转目标：" + withoutUserinfo(redirect);
  return out;
}

}  // namespace pq
