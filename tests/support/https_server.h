// A real HTTPS server on 127.0.0.1 for tests, scripted per request.
//
// Usually reached through ConnectProxy (connect_proxy.h) by a name such as
// "api.pinelark.test"; loopback_site.h bundles CA, server and proxy. Alone:
//
//   pqtest::TestCA ca;
//   pqtest::HttpsServer server(ca.issue({"api.pinelark.test"}), [](const pqtest::Request& req) {
//     pqtest::Response r;
//     if (req.path != "/v1/models") r.status = 404;
//     r.body = R"({"data":[{"id":"gpt-5.5"}]})";
//     return r;
//   });
//   ... server.port() ..., then server.requests() to see what arrived.
//
// What a Response can do (all optional, combinable):
//   status, headers, body        a plain answer with a correct Content-Length
//   bodyFile                     streamed from disk in 64 KiB pieces (large downloads)
//   gzip                         body (not bodyFile) gzip-encoded, "Content-Encoding: gzip" added
//   contentLength                declare another length than is sent (too few or too many bytes)
//   noContentLength              no length: the body ends when the connection closes
//   stallAfter + stallFor        pause after that many body bytes (bounded, ends on stop)
//   closeAfter                   drop the connection after that many body bytes
// setHandshakeDelay() makes a slow TLS peer: each connection waits that long
// after the client's hello arrives before answering it.
//   bytesPerSecond               pace the body to this rate, as a slower link would
//   bodyFrom                     send body or bodyFile from this byte on (a range)
// rangedAnswer() answers as a mirror that honours Range and If-Range does.
// Body byte counts are bytes on the wire (after gzip). The server speaks
// HTTP/1.1 only (ALPN "http/1.1"), keeps connections alive unless the
// response ends them, and never prints anything (requests carry keys).
//
// Threads: one accept thread plus one per connection; every wait is a
// 100 ms poll that checks the stop flag, so the destructor returns quickly
// even while a response is stalled. SIGPIPE is blocked on these threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/net_util.h"
#include "support/test_ca.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pqtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent, e.g. "/v1/models?x=1"
  std::string path;    // target without the query
  std::string sni;     // the TLS server name the client asked for
  Headers headers;     // in arrival order, names as sent
  std::string body;

  // The first value of a header, by case-insensitive name; "" when absent.
  std::string header(std::string_view name) const;
  // Every value of a header, in order (to check that exactly one was sent).
  std::vector<std::string> headerValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string bodyFile;
  bool gzip = false;
  std::optional<uint64_t> contentLength;
  bool noContentLength = false;
  uint64_t stallAfter = UINT64_MAX;
  std::chrono::milliseconds stallFor{0};
  uint64_t closeAfter = UINT64_MAX;
  uint64_t bytesPerSecond = 0;  // 0: as fast as the client reads
  uint64_t bodyFrom = 0;
};

// The answer of a mirror that honours "Range: bytes=N-" and "If-Range" for
// a file of `size` bytes whose ETag is `etag`: the rest of the file (206
// with its Content-Range) when the client's If-Range is absent or names
// `etag`, 416 past the end, else the whole file (200). The caller adds
// body or bodyFile (the whole file; bodyFrom is set here).
Response rangedAnswer(const Request& req, uint64_t size, const std::string& etag);

using Handler = std::function<Response(const Request&)>;

class HttpsServer {
 public:
  HttpsServer(const Certificate& cert, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Every request received so far, in order.
  std::vector<Request> requests() const;
  // Body bytes written for each request, in the same order; a number below
  // the body's size shows that the client stopped reading.
  std::vector<uint64_t> bodyBytesSent() const;
  void setHandler(Handler handler);
  void setHandshakeDelay(std::chrono::milliseconds delay) { handshakeDelay_ = delay; }

 private:
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<uint64_t> sent_;
  std::atomic<std::chrono::milliseconds> handshakeDelay_{std::chrono::milliseconds(0)};
  net::Listener listener_;
};

}  // namespace pqtest
