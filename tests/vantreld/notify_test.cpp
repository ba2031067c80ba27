/*
 * Checks what sdNotify sends and logs for the different states of NOTIFY_SOCKET, with a datagram
 * socket in a temporary directory in the place of systemd's. The fixture binds the socket but
 * leaves the variable to each test, which must set it before the call. Sent datagrams wait in the
 * socket, so a test can send first and read later.
 */
#include "vantreld/notify.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/log.h"

namespace {

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-notify.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // A message that does not arrive makes recvOne return "" after 30 seconds instead of blocking
    // the test run.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string recvOne() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "" : std::string(buf, n);
  }

  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(NotifyTest, SendsTheMessage) {
  setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    vantreld::sdNotify("READY=1");
    vantreld::sdNotify("STOPPING=1");
  }
  // Datagrams keep their boundaries, so two messages need two reads.
  EXPECT_EQ(recvOne(), "READY=1");
  EXPECT_EQ(recvOne(), "STOPPING=1");
  EXPECT_EQ(out.str(), "");
}

TEST_F(NotifyTest, WithoutSocketNothingIsLogged) {
  // An unset variable and an empty one must behave alike: no message and no log line.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    if (v)
      setenv("NOTIFY_SOCKET", v, 1);
    else
      unsetenv("NOTIFY_SOCKET");
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      vantreld::sdNotify("READY=1");
    }
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(NotifyTest, UnreachableSocketIsLogged) {
  // Nothing is bound at this path, so connecting has to fail.
  std::string missing = dir_ + "/missing";
  setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    vantreld::sdNotify("READY=1");
  }
  EXPECT_NE(out.str().find("systemd socket [" + missing + "] found, but can't connect: "),
            std::string::npos)
      << out.str();
}

}  // namespace
