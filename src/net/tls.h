// The TLS trust rule for every HTTPS client of the program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

typedef void CURL;
struct curl_slist;

namespace pq {

// Verification on; the system's trust roots, with the bundle named by
// SSL_CERT_FILE and the hashed directory named by SSL_CERT_DIR in place of
// the system's own, as OpenSSL reads them (libcurl itself ignores both
// variables). Proxies are left to libcurl, which reads the usual
// environment variables.
void applyTrust(CURL* handle);

// curl_global_init once, thread-safe.
void ensureCurl();

// Owners of libcurl's handles, for every client of the program. An easy and
// a multi handle are both void to the compiler, hence one type each.
struct CurlEasyFree {
  void operator()(CURL* handle) const;
};
struct CurlMultiFree {
  void operator()(void* multi) const;
};
struct CurlListFree {
  void operator()(curl_slist* list) const;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlMulti = std::unique_ptr<void, CurlMultiFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// How far one hop of a transfer got, for the diagnostic mode: each client
// installs the callbacks with traceTransfer() and reports from the record,
// so that the cause named is the one of the phase the hop was in.
enum class TransferPhase { Resolve, Connect, Handshake, Request, Headers, Body };

struct TransferTrace {
  TransferPhase Phase = TransferPhase::Resolve;
  // The peer's certificate was checked (during this hop's handshake); its
  // result, 0 when it passed.
  bool CertChecked = false;
  long CertResult = 0;
  // The last TLS alert of the hop ("收到 fatal 警报：protocol version").
  std::string Alert;
  // The final status of the answer, and whether this program stopped the
  // transfer itself after reading it (not a fault of the network).
  long Status = 0;
  bool OwnStop = false;
  // The Location of a redirect answer not (yet) followed, as sent.
  std::string Location;
  // Which limit ran out, when one did ("TLS 握手超过 20 秒未完成").
  std::string TimeLimit;
  // The cause as the client itself knows it (a body that is not a model
  // list, a body longer than the release record), ahead of the phase's.
  std::string Cause;

  TransferTrace();
  ~TransferTrace();
  TransferTrace(const TransferTrace&) = delete;
  TransferTrace& operator=(const TransferTrace&) = delete;

  // A new hop (a redirect followed): the phase and TLS facts start over.
  void newHop();
  // Called by a client's own SSL context and request callbacks when it has
  // them: the handshake begins; the request goes out.
  void sslContext(void* sslCtx);
  void requestSent();

 private:
  // What the TLS library's callbacks reach this record through: a cached
  // connection outlives the transfer (and alerts on close), so the link is
  // cut when the record goes.
  std::shared_ptr<TransferTrace*> link_;
};

// Installs the phase callbacks (socket, TLS context, request) on `handle`.
// A client that needs SSL_CTX or PREREQ callbacks of its own sets them after
// this and calls trace.sslContext() and trace.requestSent() from them.
void traceTransfer(CURL* handle, TransferTrace& trace);
// Takes them off again, for a handle that outlives the record.
void untraceTransfer(CURL* handle);

// What a problem report needs about an exchange that failed, one fact a
// line, the cause first: the limit that ran out, the status we stopped at,
// the unreadable trust file, or the failure of the phase the hop reached;
// then libcurl's error (`code`, `errorBuffer`), the host and port tried and
// the address reached, the proxy used or bypassed, the certificate check
// (only when one took place), the status and the redirect target. Nothing
// of the request headers appears; the caller prints it through diagnose().
std::string transferDetail(CURL* handle, int code, const char* errorBuffer, const TransferTrace& trace);

// A limit in seconds as the report shows it: "30", or "0.2" when shortened.
std::string secondsText(std::chrono::milliseconds limit);

// What a body that was not the expected one began with: its first `count`
// printable characters (control bytes and runs of white space become one
// space), for the report.
std::string bodyPreview(std::string_view body, size_t count = 60);

// The proxy libcurl takes for an HTTPS request to `host`, as a line:
// "经 http://127.0.0.1:3128 连接（HTTPS_PROXY）", "未使用：NO_PROXY 含 api.example
// （HTTPS_PROXY 被绕过）" or "未设置".
std::string proxyLine(std::string_view host);

}  // namespace pq
