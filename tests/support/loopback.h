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

// A loopback TCP port that was free a moment ago: a server may bind it, and
// until one does, connections to it are refused.
int free_tcp_port();

// A raw client connection to 127.0.0.1, for framing cases an HTTP client
// would not send.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return ok_; }
  // True when all of s was handed to the kernel.
  bool send(const std::string& s);
  // Sends copies of s, without waiting, until the connection takes no more
  // (the peer does not read); how many went whole.
  size_t sendUntilFull(const std::string& s);
  // Closes the sending side: the peer reads the end after what was sent.
  bool shutdownWrite();
  // Reads until the peer closes or nothing comes for `quiet`.
  std::string readAll(std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // Reads one answer whose body has the given length.
  std::string readAnswer(size_t bodyLen);
  // Reads until needle has arrived count times in all read so far, the peer
  // closes, or nothing comes for 10 s; returns all read so far.
  std::string readUntil(const std::string& needle, int count = 1);
  // The peer closed the connection during a read.
  bool closed() const { return closed_; }

 private:
  // One read into out; false when nothing came within the wait or the peer closed.
  bool readSome(std::string& out, std::chrono::milliseconds wait);

  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string got_;
};

}  // namespace testsupport
