/*
 * Sends one datagram per call to the service manager's Unix socket, opening and closing a
 * descriptor each time, so no state is kept between calls.
 */
#include "vantreld/core/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/log.h"

namespace vantreld {

void sdNotify(std::string_view message) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) return;
  std::string addr = env;

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Leaves room for a terminating zero: with a 108-byte sun_path, 107 characters is the longest
  // name accepted.
  if (addr.size() >= sizeof(sa.sun_path)) {
    VLOG("systemd socket [{}] found, but can't connect: {}", addr, std::strerror(ENAMETOOLONG));
    return;
  }
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  // Changed only in sa, so log lines still show the "@". The length counts just the name's bytes,
  // because in an abstract name trailing zeros would be significant.
  if (addr[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VLOG("systemd socket [{}] found, but can't connect: socket: {}", addr, std::strerror(errno));
    return;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    VLOG("systemd socket [{}] found, but can't connect: connect: {}", addr, std::strerror(errno));
    ::close(fd);
    return;
  }
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
    VLOG("failed to notify systemd: {}", std::strerror(errno));
  ::close(fd);
}

}  // namespace vantreld
