/*
 * Serves HTTPS for tests. For each accepted connection, serve() completes the handshake, then
 * handles requests in turn on that connection. Each request is recorded, together with a zero byte
 * counter, under mu_, and then passed to the handler copied under that lock. The response is
 * shaped by its fields: gzip, an offset, a file body, a wrong or missing length, throttling, one
 * stall, or an early close. requests() and bodyBytesSent() return copies taken under the same
 * lock. rangedAnswer() builds the headers and offset for an open-ended byte range.
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

#include "support/net_util.h"

namespace pqtest {

namespace {

// kMaxHead limits a request head; a connection with no blank line within it is dropped. kChunk
// limits each body write.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Codes not listed get the reason "Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string gzipText(const std::string& in) {
  z_stream z{};
  // zlib's window bits of 15 + 16 select the gzip wrapper, not a raw zlib stream.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound plus slack so that one Z_FINISH call completes; total_out then trims
  // the string.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Offers only http/1.1. When the client's list lacks it, NOACK lets the handshake go on without
// ALPN.
int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // The protocol list is in wire format, a length byte followed by the name; sizeof - 1 drops the
  // terminating NUL.
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// One TLS connection over a non-blocking socket; every wait checks stop.
class Conn {
 public:
  Conn(SSL* ssl, int fd, const std::atomic<bool>& stop) : ssl_(ssl), fd_(fd), stop_(stop) {}

  bool handshake() {
    while (true) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!retry(r)) return false;
    }
  }
  // Appends what arrives next; false on close, error or stop.
  bool readSome(std::string& out) {
    char buf[16384];
    while (true) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (!retry(n)) return false;
    }
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 16384)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (!retry(n)) return false;
    }
    return true;
  }

 private:
  // WANT_READ and WANT_WRITE wait on the socket and then retry. Any other result, including a
  // clean close, ends the operation. Clearing the error queue keeps stale errors from confusing a
  // later SSL_get_error.
  bool retry(int r) {
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return net::waitFor(fd_, POLLIN, stop_);
    if (e == SSL_ERROR_WANT_WRITE) return net::waitFor(fd_, POLLOUT, stop_);
    return false;
  }

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stop_;
};

// The first line is split at its first and last spaces. For example, "GET /v1/models?x=1 HTTP/1.1"
// gives the target "/v1/models?x=1" and the path "/v1/models". Fewer than two spaces fail the
// parse. Header lines without a colon are skipped. Values are trimmed of spaces and tabs, and
// order and duplicates are kept.
bool parseHead(std::string_view head, Request& req) {
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  size_t s1 = first.find(' ');
  size_t s2 = first.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  req.method = first.substr(0, s1);
  req.target = first.substr(s1 + 1, s2 - s1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    size_t e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

// Returns the first match; an absent header and an empty value both give "".
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) out.push_back(v);
  return out;
}

// Throws when the context or the key pair cannot be set up. The listener starts last, so serve()
// only ever sees a complete context.
HttpsServer::HttpsServer(const Certificate& cert, Handler handler) : handler_(std::move(handler)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, cert.key.get()) != 1)
    throw std::runtime_error("test server: TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx_, alpnSelect, nullptr);
  listener_.start([this](int fd) { serve(fd); });
}

// The listener is stopped before the context is freed, because each serve() call makes its SSL
// from ctx_.
HttpsServer::~HttpsServer() {
  listener_.stop();
  SSL_CTX_free(ctx_);
}

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<uint64_t> HttpsServer::bodyBytesSent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void HttpsServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpsServer::serve(int fd) {
  const std::atomic<bool>& stop = listener_.stopping();
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  Conn conn(ssl, fd, stop);
  bool abrupt = false;
  if (const auto delay = handshakeDelay_.load(); delay.count() > 0) {
    // The delay counts from the client's hello, not from the connection: a
    // proxy may hold the tunnel a while before the client can speak.
    pollfd p{fd, POLLIN, 0};
    // Waits, checking stop every 100 ms, until the client's first bytes are readable.
    while (!stop && ::poll(&p, 1, 100) == 0) {
    }
    net::sleepUnlessStopped(delay, stop);
  }
  if (conn.handshake()) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::string buf;
    while (!stop) {
      size_t end;
      // buf may already hold the start of a pipelined next request left from the previous round.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos && buf.size() < kMaxHead)
        if (!conn.readSome(buf)) goto done;
      if (end == std::string::npos) break;
      Request req;
      req.sni = sni ? sni : "";
      if (!parseHead(std::string_view(buf).substr(0, end), req)) break;
      buf.erase(0, end + 4);
      size_t want = 0;
      // The body length comes only from Content-Length; without it the request has no body.
      if (auto cl = req.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
      while (buf.size() < want)
        if (!conn.readSome(buf)) goto done;
      req.body = buf.substr(0, want);
      buf.erase(0, want);

      // The request and its zero counter are pushed together so that the indexes of requests() and
      // bodyBytesSent() match. The handler is copied under the lock, so setHandler() affects only
      // later requests.
      size_t index;
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        sent_.push_back(0);
        index = requests_.size() - 1;
        handler = handler_;
      }
      Response resp = handler(req);

      // gzip is applied before bodyFrom is cut, so the offset counts compressed bytes.
      std::string body = resp.gzip ? gzipText(resp.body) : resp.body;
      body.erase(0, std::min<uint64_t>(resp.bodyFrom, body.size()));
      int file = -1;
      uint64_t size = body.size();
      // A body file replaces the in-memory body and is read from bodyFrom, clamped to the file's
      // size.
      if (!resp.bodyFile.empty()) {
        file = ::open(resp.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file < 0 || ::fstat(file, &st) != 0) throw std::runtime_error("test server: body file");
        const uint64_t from = std::min<uint64_t>(resp.bodyFrom, static_cast<uint64_t>(st.st_size));
        if (::lseek(file, static_cast<off_t>(from), SEEK_SET) < 0) throw std::runtime_error("test server: body file");
        size = static_cast<uint64_t>(st.st_size) - from;
      }
      // The declared length may differ from what is sent. The connection is closed when there is
      // no length, the length is wrong, closeAfter falls before the end, or the client asked for a
      // close. For example, size 1000 with closeAfter 400 closes.
      uint64_t declared = resp.contentLength.value_or(size);
      bool close = resp.noContentLength || declared != size || resp.closeAfter < size ||
                   equalFold(req.header("Connection"), "close");

      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
      for (const auto& [n, v] : resp.headers) head += n + ": " + v + "\r\n";
      if (resp.gzip) head += "Content-Encoding: gzip\r\n";
      if (!resp.noContentLength) head += "Content-Length: " + std::to_string(declared) + "\r\n";
      if (close) head += "Connection: close\r\n";
      head += "\r\n";
      bool ok = conn.write(head);

      uint64_t sent = 0;
      bool stalled = false;
      std::string chunk;
      const auto bodyStart = std::chrono::steady_clock::now();
      while (ok && sent < size) {
        if (resp.bytesPerSecond > 0) {
          // Never ahead of the rate: each piece waits for its own time.
          const auto due = bodyStart + std::chrono::microseconds(sent * 1'000'000 / resp.bytesPerSecond);
          while (!stop && std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
        }
        // The stall happens once, when the count first reaches stallAfter.
        if (sent >= resp.stallAfter && !stalled) {
          stalled = true;
          net::sleepUnlessStopped(resp.stallFor, stop);
        }
        // Stopping at closeAfter sets abrupt, which skips close_notify below.
        if (sent >= resp.closeAfter) {
          abrupt = true;
          break;
        }
        // Each piece is cut to end exactly at stallAfter (before the stall) and at closeAfter. For
        // example, with stallAfter 100 and size 1000 the first piece is 100 bytes, then the stall,
        // then pieces of up to kChunk.
        uint64_t limit = std::min<uint64_t>(
            {kChunk, size - sent, (stalled ? UINT64_MAX : resp.stallAfter - sent), resp.closeAfter - sent});
        if (file >= 0) {
          chunk.resize(limit);
          ssize_t n = ::read(file, chunk.data(), limit);
          // A short or failed file read ends the body early.
          if (n <= 0) break;
          chunk.resize(static_cast<size_t>(n));
        } else {
          chunk.assign(body, sent, limit);
        }
        ok = conn.write(chunk);
        if (ok) sent += chunk.size();
        // The counter is updated after every piece, so a test polling bodyBytesSent() sees
        // progress while sending is under way.
        std::lock_guard lock(mu_);
        sent_[index] = sent;
      }
      if (file >= 0) ::close(file);
      // Otherwise the connection stays open for the next request.
      if (!ok || abrupt || close) break;
    }
  }
done:
  // A deliberate early close skips close_notify, as a dropped connection would.
  if (!abrupt) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

Response rangedAnswer(const Request& req, uint64_t size, const std::string& etag) {
  Response r;
  r.headers = {{"ETag", etag}};
  const std::string range = req.header("Range");
  const std::string ifRange = req.header("If-Range");
  if (!range.starts_with("bytes=") || !range.ends_with("-") || (!ifRange.empty() && ifRange != etag)) return r;
  const uint64_t from = std::stoull(range.substr(6));
  if (from >= size) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  r.bodyFrom = from;
  return r;
}

}  // namespace pqtest
