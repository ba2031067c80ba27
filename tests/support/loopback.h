// Loopback peers for failure paths: a UDP receiver, a TCP listener that never
// answers, and a port on which nothing listens.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

// A UDP socket bound to 127.0.0.1 on a free port.
class UDPReceiver {
 public:
  UDPReceiver();
  ~UDPReceiver();
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;

  int port() const { return port_; }
  // The next datagram, or nothing when none arrives within the wait.
  std::optional<std::string> receive(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP socket listening on 127.0.0.1 that never accepts: connections
// complete in the kernel's backlog and then hear nothing.
class SilentTCP {
 public:
  SilentTCP();
  ~SilentTCP();
  SilentTCP(const SilentTCP&) = delete;
  SilentTCP& operator=(const SilentTCP&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback TCP port that was free a moment ago (connections are refused).
int closed_tcp_port();

}  // namespace testsupport
