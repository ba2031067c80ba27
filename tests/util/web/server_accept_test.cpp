// A failed accept (here: out of file descriptors) is logged and retried;
// the listener keeps serving once descriptors are free again. A program of
// its own: it lowers the process's descriptor limit.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/logcap.h"
#include "util/web/server.h"

namespace {

using namespace std::chrono_literals;

// The highest open descriptor.
int highestDescriptor() {
  int top = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') top = std::max(top, std::atoi(e->d_name));
  ::closedir(d);
  return top;
}

TEST(ServerAccept, FailedAcceptIsLoggedAndRetried) {
  testsupport::LogCapture log;
  util::web::Server srv([](const util::web::Request&, util::web::Response& w) { w.body = "served"; });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every descriptor number below the limit in use but one, which the
  // client's socket takes: the server's accept finds none.
  int top = highestDescriptor();
  ASSERT_GT(top, 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(top + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(2)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  testsupport::RawConn c(srv.port());
  bool ok = c.ok() && c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(ok);
  std::string got = c.readAll(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("served")) << got;
  EXPECT_TRUE(srv.Stop(5s).ok());
  EXPECT_FALSE(log.with("http: Accept error: Too many open files; retrying in").empty()) << log.text();
}

}  // namespace
