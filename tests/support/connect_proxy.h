// An HTTP CONNECT proxy on 127.0.0.1 that resolves test names itself.
//
//   pqtest::ConnectProxy proxy;
//   proxy.route("api.pinelark.test", server.port());  // any port asked for
//   setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
//   ... proxy.targets() lists every CONNECT target ("host:port"), known or not.
//
// Names without a route are answered "502 Bad Gateway" (and still recorded),
// so a test can show that a host was never reached: the TLS connection to it
// cannot even start. Other methods get 405. Tunnels relay bytes both ways
// until either side closes; every wait is a 100 ms poll that checks the stop
// flag, so the destructor is prompt. setAnswerDelay() makes a slow proxy: the
// "200 Connection established" comes that long after the CONNECT arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net_util.h"

namespace pqtest {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  void route(const std::string& host, uint16_t port);
  void setAnswerDelay(std::chrono::milliseconds delay) { answerDelay_ = delay; }
  uint16_t port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> targets() const;
  // True when some CONNECT asked for this host (any port).
  bool contacted(const std::string& host) const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  std::map<std::string, uint16_t> routes_;
  std::vector<std::string> targets_;
  std::atomic<std::chrono::milliseconds> answerDelay_{std::chrono::milliseconds(0)};
  net::Listener listener_;
};

}  // namespace pqtest
