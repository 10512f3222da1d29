#include "net/tls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/proxy_env.h"
#include "base/redact.h"
#include "base/text.h"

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

void CurlEasyFree::operator()(CURL* h) const { curl_easy_cleanup(h); }
void CurlMultiFree::operator()(void* m) const { curl_multi_cleanup(m); }
void CurlListFree::operator()(curl_slist* l) const { curl_slist_free_all(l); }

std::string secondsText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000);
  return text;
}

std::string bodyPreview(std::string_view body, size_t count) {
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < body.size() && chars < count;) {
    const UTF8Char c = decodeUTF8(body, i);
    // Invalid bytes, control characters and white space all read as one gap.
    if (c.Length == 0 || c.CodePoint <= 0x20 || c.CodePoint == 0x7F || (c.CodePoint >= 0x80 && c.CodePoint < 0xA0)) {
      space = true;
      i += c.Length == 0 ? 1 : c.Length;
      continue;
    }
    if (space && !out.empty()) {
      out += ' ';
      if (++chars >= count) break;
    }
    space = false;
    out.append(body.substr(i, c.Length));
    ++chars;
    i += c.Length;
  }
  return out;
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

namespace {

struct UrlFacts {
  std::string host;
  std::string port;
};

UrlFacts urlFacts(const char* url) {
  UrlFacts f;
  CURLU* u = curl_url();
  if (u == nullptr) return f;
  if (url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) f.host = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) f.port = port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return f;
}

// The first set variable of `names`, as libcurl looks them up.
template <size_t N>
const char* firstSet(const std::string_view (&names)[N], const char** which) {
  for (const std::string_view name : names) {
    const char* v = std::getenv(name.data());
    if (v != nullptr && *v != '\0') {
      *which = name.data();
      return v;
    }
  }
  return nullptr;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// libcurl's no_proxy rule for names and literal addresses: "*" alone
// matches everything, an entry matches the host itself and its subdomains,
// a leading or trailing dot does not count.
std::string noProxyEntryFor(std::string_view list, std::string_view host) {
  const std::string h = lowerASCII(host);
  if (std::string_view(list).find_first_not_of(" \t") != std::string_view::npos && list.substr(list.find_first_not_of(" \t")) == "*")
    return "*";
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = lowerASCII(list.substr(pos, end - pos));
    pos = end + 1;
    const std::string shown = entry;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (h == entry || (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return shown;
  }
  return "";
}

const char* phaseName(TransferPhase p) {
  switch (p) {
    case TransferPhase::Resolve:
      return "域名解析";
    case TransferPhase::Connect:
      return "建立连接";
    case TransferPhase::Handshake:
      return "TLS 握手";
    case TransferPhase::Request:
      return "已发送请求，等待响应头";
    case TransferPhase::Headers:
      return "接收响应头";
    case TransferPhase::Body:
      return "接收内容";
  }
  return "?";
}

using TraceLink = std::shared_ptr<TransferTrace*>;

void freeLink(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TraceLink*>(ptr); }

int traceIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeLink);
  return index;
}

TransferTrace* traceOf(const SSL* ssl) {
  if (ssl == nullptr) return nullptr;
  auto* link = static_cast<TraceLink*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), traceIndex()));
  return link != nullptr ? **link : nullptr;
}

void onTlsInfo(const SSL* ssl, int where, int value) {
  // A close_notify is the orderly end of a connection, not a cause.
  if ((where & SSL_CB_ALERT) == 0 || (value & 0xFF) == SSL_AD_CLOSE_NOTIFY) return;
  TransferTrace* t = traceOf(ssl);
  if (t == nullptr) return;
  t->Alert = std::string((where & SSL_CB_READ) != 0 ? "收到" : "发出") + " " + SSL_alert_type_string_long(value) +
             " 警报：" + SSL_alert_desc_string_long(value);
}

// The library's own chain check, run as before; only its outcome is noted,
// so that the report can tell a refused certificate from a handshake that
// never got as far as one.
int onVerify(X509_STORE_CTX* store, void* arg) {
  const int ok = X509_verify_cert(store);
  if (TransferTrace* t = **static_cast<TraceLink*>(arg); t != nullptr) {
    t->CertChecked = true;
    t->CertResult = ok > 0 ? 0 : X509_STORE_CTX_get_error(store);
    if (ok <= 0 && t->CertResult == 0) t->CertResult = X509_V_ERR_UNSPECIFIED;
  }
  return ok;
}

int onSocket(void* trace, curl_socket_t, curlsocktype) {
  static_cast<TransferTrace*>(trace)->Phase = TransferPhase::Connect;
  return CURL_SOCKOPT_OK;
}

CURLcode onSslContext(CURL*, void* sslCtx, void* trace) {
  static_cast<TransferTrace*>(trace)->sslContext(sslCtx);
  return CURLE_OK;
}

int onRequest(void* trace, char*, char*, int, int) {
  static_cast<TransferTrace*>(trace)->requestSent();
  return CURL_PREREQFUNC_OK;
}

// Why the trust file named by SSL_CERT_FILE cannot serve, or "".
std::string trustFileProblem() {
  const char* f = std::getenv("SSL_CERT_FILE");
  if (f == nullptr || *f == '\0') return "";
  struct stat st {};
  if (::stat(f, &st) != 0) return "SSL_CERT_FILE 指定的证书文件 " + std::string(f) + " 不可用：" + systemErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "SSL_CERT_FILE 指定的证书文件 " + std::string(f) + " 不是普通文件";
  if (::access(f, R_OK) != 0) return "SSL_CERT_FILE 指定的证书文件 " + std::string(f) + " 不可用：" + systemErrorText(errno);
  return "";
}

// The Location target as an absolute address (relative ones resolved
// against the address that answered), for the report only.
std::string resolvedLocation(const char* base, const std::string& location) {
  std::string out = location;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  if (base != nullptr && curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

void TransferTrace::newHop() {
  Phase = TransferPhase::Resolve;
  CertChecked = false;
  CertResult = 0;
  Alert.clear();
}

void TransferTrace::requestSent() {
  Phase = TransferPhase::Request;
  // A request after a redirect answer means the redirect was followed.
  Location.clear();
  Status = 0;
}

TransferTrace::TransferTrace() : link_(std::make_shared<TransferTrace*>(this)) {}

TransferTrace::~TransferTrace() { *link_ = nullptr; }

void TransferTrace::sslContext(void* sslCtx) {
  Phase = TransferPhase::Handshake;
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  const int index = traceIndex();
  if (index < 0) return;
  auto* link = static_cast<TraceLink*>(SSL_CTX_get_ex_data(ctx, index));
  if (link == nullptr) {
    link = new TraceLink(link_);
    if (SSL_CTX_set_ex_data(ctx, index, link) != 1) {
      delete link;
      return;
    }
  } else {
    *link = link_;
  }
  SSL_CTX_set_info_callback(ctx, onTlsInfo);
  SSL_CTX_set_cert_verify_callback(ctx, onVerify, link);
}

void traceTransfer(CURL* h, TransferTrace& trace) {
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &trace);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trace);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &trace);
}

void untraceTransfer(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
}

std::string proxyLine(std::string_view host) {
  const char* var = nullptr;
  const char* proxy = firstSet(kHttpsProxyVariables, &var);
  if (proxy == nullptr) return "未设置";
  const char* noVar = nullptr;
  if (const char* list = firstSet(kNoProxyVariables, &noVar)) {
    const std::string entry = noProxyEntryFor(list, host);
    if (!entry.empty())
      return "未使用：" + std::string(noVar) + " 含 " + entry + "（" + var + " 被绕过）";
  }
  return "经 " + proxyForDisplay(proxy) + " 连接（" + var + "）";
}

namespace {

// What the report says of one exchange besides its trace, gathered once.
struct ExchangeFacts {
  CURLcode rc = CURLE_OK;
  char* url = nullptr;
  UrlFacts target;
  std::string proxy;
  bool viaProxy = false;
  long tunnel = 0;
  std::string libcurlError;
  // libcurl's own words when it has any, else its code's.
  std::string ownError;
};

ExchangeFacts exchangeFacts(CURL* h, int code, const char* errorBuffer) {
  ExchangeFacts f;
  f.rc = static_cast<CURLcode>(code);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &f.url);
  f.target = urlFacts(f.url);
  f.proxy = proxyLine(f.target.host);
  f.viaProxy = f.proxy.starts_with("经 ");
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &f.tunnel);
  const bool ownWords = errorBuffer != nullptr && *errorBuffer != '\0';
  f.libcurlError = std::string(curl_easy_strerror(f.rc)) + (ownWords ? "：" + std::string(errorBuffer) : "");
  f.ownError = ownWords ? errorBuffer : curl_easy_strerror(f.rc);
  return f;
}

// The phase the hop stopped in, as the report names it.
std::string stoppedIn(const TransferTrace& trace, const ExchangeFacts& f) {
  std::string reached = phaseName(trace.Phase);
  if (trace.Phase == TransferPhase::Connect && f.viaProxy && f.tunnel != 0) reached = "代理隧道";
  if (trace.Phase == TransferPhase::Handshake && trace.CertChecked) reached = "证书验证";
  return reached;
}

// The cause, from the phase the hop reached; the first that applies wins.
std::string failureCause(const TransferTrace& trace, const ExchangeFacts& f) {
  const CURLcode rc = f.rc;
  if (!trace.TimeLimit.empty()) return "超时：" + trace.TimeLimit + "（停在：" + stoppedIn(trace, f) + "）";
  if (!trace.Cause.empty()) return trace.Cause;
  if (trace.OwnStop) return "服务返回 HTTP " + std::to_string(trace.Status);
  if (std::string bad = trustFileProblem(); !bad.empty() && rc != CURLE_OK) return "证书文件不可用：" + bad;
  if (!trace.Location.empty() && rc != CURLE_OK && trace.Phase == TransferPhase::Resolve)
    return "跳转未跟随：" + f.libcurlError;
  if (rc == CURLE_COULDNT_RESOLVE_PROXY) return "代理地址无法使用：" + f.libcurlError;
  if (rc == CURLE_COULDNT_RESOLVE_HOST) return "无法解析主机名 " + f.target.host;
  if (f.viaProxy && f.tunnel != 0 && f.tunnel / 100 != 2) return "代理拒绝建立隧道：HTTP " + std::to_string(f.tunnel);
  if (trace.CertChecked && trace.CertResult != 0)
    return "证书验证失败：" + std::string(X509_verify_cert_error_string(trace.CertResult));
  if (rc == CURLE_PEER_FAILED_VERIFICATION) return "证书验证失败：" + f.ownError;
  if (trace.Phase == TransferPhase::Handshake && rc != CURLE_OK)
    return "TLS 握手失败：" + (trace.Alert.empty() ? f.libcurlError : trace.Alert);
  if (trace.Phase <= TransferPhase::Connect && rc != CURLE_OK) {
    return std::string(f.viaProxy && f.tunnel == 0 ? "无法经代理连接 " : "无法连接 ") + f.target.host + ":" +
           f.target.port + "：" + f.libcurlError;
  }
  if (rc != CURLE_OK) return std::string(phaseName(trace.Phase)) + "时失败：" + f.libcurlError;
  if (trace.Status > 0) return "服务返回 HTTP " + std::to_string(trace.Status);
  return "";
}

// The host and port tried, and the address libcurl reached there.
std::string addressLine(CURL* h, const ExchangeFacts& f) {
  std::string address = "地址：" + f.target.host + ":" + f.target.port;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0') address += "（已连接 " + std::string(ip) + ":" + std::to_string(port) + "）";
  return address;
}

// Only for a hop whose certificate was checked.
std::string certificateLine(const TransferTrace& trace, const ExchangeFacts& f) {
  if (trace.CertResult != 0) {
    return "TLS 证书验证：失败（" + std::to_string(trace.CertResult) + "：" +
           X509_verify_cert_error_string(trace.CertResult) + "）";
  }
  if (f.rc == CURLE_PEER_FAILED_VERIFICATION) return "TLS 证书验证：失败（" + f.ownError + "）";
  return "TLS 证书验证：通过";
}

}  // namespace

std::string transferDetail(CURL* h, int code, const char* errorBuffer, const TransferTrace& trace) {
  const ExchangeFacts f = exchangeFacts(h, code, errorBuffer);
  std::string out = failureCause(trace, f);
  auto line = [&out](const std::string& text) {
    if (!out.empty()) out += '\n';
    out += text;
  };
  // Our own stop after the status line shows up in libcurl as a failed
  // write; it says nothing about the network.
  if (!trace.OwnStop && f.rc != CURLE_OK)
    line("libcurl：" + f.libcurlError + "（CURLcode " + std::to_string(code) + "）");
  std::string address = addressLine(h, f);
  // A redirect refused before its request leaves libcurl's address facts
  // naming the target, where nothing was sent; the target line says it.
  const bool unfollowed = !trace.Location.empty() && trace.Phase == TransferPhase::Resolve;
  if (!unfollowed) line(address);
  line("代理：" + f.proxy);
  if (f.viaProxy && f.tunnel != 0) line("代理隧道：HTTP " + std::to_string(f.tunnel));
  if (trace.CertChecked) line(certificateLine(trace, f));
  if (!trace.Alert.empty()) line("TLS 警报：" + trace.Alert);
  if (trace.Status > 0) line("HTTP 状态：" + std::to_string(trace.Status));
  if (!trace.Location.empty()) line("未跟随的跳转目标：" + resolvedLocation(f.url, trace.Location));
  return out;
}

}  // namespace pq
