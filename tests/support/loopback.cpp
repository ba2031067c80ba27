#include "support/loopback.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname then
// overwrites the address with the real one.
int bound(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

UDPReceiver::UDPReceiver() {
  fd_ = bound(SOCK_DGRAM, &port_);
  // Asks for 1 MiB, so a burst of datagrams can queue while the test is not reading; the kernel
  // may grant less.
  int size = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UDPReceiver::~UDPReceiver() { ::close(fd_); }

std::optional<std::string> UDPReceiver::receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // Larger than any IPv4 UDP payload, so no datagram is cut short. An empty datagram gives an
  // empty string, not nullopt.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

SilentTCP::SilentTCP() {
  fd_ = bound(SOCK_STREAM, &port_);
  ::listen(fd_, 16);
}

SilentTCP::~SilentTCP() { ::close(fd_); }

int free_tcp_port() {
  int port = 0;
  int fd = bound(SOCK_STREAM, &port);
  ::close(fd);
  return port;
}

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

size_t RawConn::sendUntilFull(const std::string& s) {
  // at is the offset into the current copy, where a partial send resumes: 10 bytes taken as 6 and
  // then 4 count as one whole copy.
  size_t whole = 0, at = 0;
  for (;;) {
    ssize_t k = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k <= 0) return whole;
    at += static_cast<size_t>(k);
    if (at == s.size()) {
      whole++;
      at = 0;
    }
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(const std::string& s) {
  return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

bool RawConn::shutdownWrite() { return ::shutdown(fd_, SHUT_WR) == 0; }

bool RawConn::readSome(std::string& out, std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is the peer's orderly end and a negative result an error; both set closed_, while the
  // poll timeout above leaves it alone.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  out.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConn::readAll(std::chrono::milliseconds quiet) {
  std::string out;
  while (readSome(out, quiet)) {
  }
  return out;
}

std::string RawConn::readAnswer(size_t bodyLen) {
  std::string out;
  for (;;) {
    auto he = out.find("\r\n\r\n");
    // The 4 covers the blank line's bytes: with he at 80 and a body of 5, reading stops at 89
    // bytes or more.
    if (he != std::string::npos && out.size() >= he + 4 + bodyLen) break;
    if (!readSome(out, std::chrono::seconds(10))) break;
  }
  return out;
}

std::string RawConn::readUntil(const std::string& needle, int count) {
  for (;;) {
    // got_ lives across calls, so count includes occurrences that earlier calls read.
    if (testsupport::count(got_, needle) >= static_cast<size_t>(count)) break;
    if (!readSome(got_, std::chrono::seconds(10))) break;
  }
  return got_;
}

}  // namespace testsupport
