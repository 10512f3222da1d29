/*
 * Runs an HTTP CONNECT proxy whose listener calls serve() once per accepted connection. serve()
 * reads the request head, records the CONNECT target, looks up the host part in the routes, and
 * answers 405, 502 or 200. After a 200 it relays bytes between the client and a loopback
 * connection to the routed port. The route table and the target list are shared between the test
 * thread and the serving threads, so every access holds mu_. The listener's stop flag is checked
 * by every wait.
 */
#include "support/connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/net_util.h"

namespace pqtest {

namespace {

// Loops until every byte is sent, and on EAGAIN or EINTR waits for the socket to become writable.
// Any other error, a zero return or a set stop flag gives false. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
bool sendAll(int fd, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!net::waitFor(fd, POLLOUT, stop)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Relays both ways until either side closes or stop is set.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[65536];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 100 ms timeout makes the loop recheck the stop flag at least that often; a timeout or a
    // poll error just loops again.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to recv, so a closed or failed side shows up as a return of
      // 0 or less and ends the relay.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A peer that closes (recv gives 0), a read error, or a failed forward ends the relay in
      // both directions; the caller then closes both sockets.
      if (n <= 0 || !sendAll(to, std::string_view(buf, static_cast<size_t>(n)), stop)) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_.start([this](int fd) { serve(fd); });
}

ConnectProxy::~ConnectProxy() { listener_.stop(); }

void ConnectProxy::route(const std::string& host, uint16_t port) {
  std::lock_guard lock(mu_);
  routes_[host] = port;
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

bool ConnectProxy::contacted(const std::string& host) const {
  std::lock_guard lock(mu_);
  for (const auto& t : targets_)
    if (t.substr(0, t.rfind(':')) == host) return true;
  return false;
}

void ConnectProxy::serve(int fd) {
  const std::atomic<bool>& stop = listener_.stopping();
  std::string head;
  char buf[4096];
  // Reading stops once the blank line has arrived or 16384 bytes are buffered; one read may also
  // pull in bytes the client sent after the head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (!net::waitFor(fd, POLLIN, stop)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  // A head that never completes gets no answer at all; the socket is simply closed.
  if (end != std::string::npos) {
    std::string first = head.substr(0, head.find("\r\n"));
    // "CONNECT api.pinelark.test:443 HTTP/1.1" splits into the method "CONNECT" and the target
    // "api.pinelark.test:443". A line with no space gives an empty target.
    size_t s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
    std::string method = first.substr(0, s1);
    std::string target = s1 == std::string::npos ? "" : first.substr(s1 + 1, s2 - s1 - 1);
    if (method != "CONNECT") {
      sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop);
    } else {
      int upstream = -1;
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
        // The route is chosen by host alone, whatever port was asked for. Every CONNECT target is
        // recorded, even one that then gets 502.
        auto it = routes_.find(target.substr(0, target.rfind(':')));
        if (it != routes_.end()) upstream = net::connectLoopback(it->second);
      }
      if (upstream < 0) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop);
      } else {
        // These bytes are forwarded upstream only after the 200 has been sent.
        std::string early = head.substr(end + 4);  // bytes the client sent ahead of our answer
        net::sleepUnlessStopped(answerDelay_.load(), stop);
        if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n", stop) && sendAll(upstream, early, stop))
          relay(fd, upstream, stop);
        ::close(upstream);
      }
    }
  }
  ::close(fd);
}

}  // namespace pqtest
