// Socket helpers shared by the loopback test servers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pqtest::net {

// A non-blocking listening socket on 127.0.0.1 with a kernel-chosen port.
int listenLoopback(uint16_t& port);
// A non-blocking connected socket to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port);
void setNonBlocking(int fd);
// Waits up to 100 ms for `events` on fd; false when stop is set.
bool waitFor(int fd, short events, const std::atomic<bool>& stop);
// Sleeps for `d` in short steps; returns early when stop is set.
void sleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stop);
// Accepts one connection, or -1 after a 100 ms wait without one.
int acceptSome(int listenFd);
// Writing to a peer that went away then gives EPIPE instead of ending the
// test program.
void blockSigpipeOnThisThread();

// A loopback listener that hands each connection to `serve` on its own
// thread (SIGPIPE blocked there); `serve` owns and closes the descriptor and
// should poll `stopping()`. Owners call start() last in their constructor and
// stop() first in their destructor, so no thread outlives what it uses.
class Listener {
 public:
  Listener() : fd_(listenLoopback(port_)) {}
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void start(std::function<void(int fd)> serve);
  void stop();
  uint16_t port() const { return port_; }
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace pqtest::net
