// A failed accept (here: out of file descriptors) is logged and retried;
// the listener keeps serving once descriptors are free again. A program of
// its own: it lowers the process's descriptor limit.
#include <dirent.h>
#include <sys/resource.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/logcap.h"
#include "util/web/server.h"

namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) n++;
  ::closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

TEST(ServerAccept, FailedAcceptIsLoggedAndRetried) {
  testsupport::LogCapture log;
  util::web::Server srv([](const util::web::Request&, util::web::Response& w) { w.body = "served"; });
  ASSERT_FALSE(srv.Start("127.0.0.1", 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int open = openDescriptors();
  ASSERT_GT(open, 0);
  // Room for the client's socket only: the server's accept finds none.
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  testsupport::RawConn c(srv.port());
  bool ok = c.ok() && c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(ok);
  std::string got = c.readAll(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("served")) << got;
  EXPECT_FALSE(srv.Stop(5s));
  EXPECT_FALSE(log.with("http: Accept error: Too many open files; retrying in").empty()) << log.text();
}

}  // namespace
