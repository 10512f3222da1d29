// Socket helpers shared by the loopback test servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pqtest::net {

// A non-blocking listening socket on 127.0.0.1 with a kernel-chosen port.
int listenLoopback(uint16_t& port);
// A non-blocking connected socket to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port);
void setNonBlocking(int fd);
// Waits up to 100 ms for `events` on fd; false when stop is set.
bool waitFor(int fd, short events, const std::atomic<bool>& stop);
// Accepts one connection, or -1 after a 100 ms wait without one.
int acceptSome(int listenFd);

}  // namespace pqtest::net
