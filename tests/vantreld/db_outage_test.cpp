// The database goes away under a running daemon and comes back: requests
// fail promptly with the answers for a storage failure and a log line each,
// nothing hangs or crashes, and the daemon serves again once the database is
// back, without a restart.
#include <algorithm>
#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "served.h"
#include "support/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(DatabaseOutage, RequestsFailPromptlyAndServiceResumes) {
  if (!served::haveCluster()) GTEST_SKIP() << "needs PostgreSQL: set VANTREL_TEST_PG (scripts/test does)";
  served::Env env;
  ASSERT_EQ(env.setUp(), "");
  ASSERT_EQ(env.startDaemon(), "");
  ASSERT_EQ(env.addAccount(), "");
  const pid_t pid = env.daemon->pid();
  const int64_t at = 1718281500;
  int seq = 0;
  // A new server name for every report keeps the rate limit out of the way.
  auto report = [&] { return env.post("/api/v1/report", served::reportBody("srv" + std::to_string(seq++), at)); };

  // Up: a report, a quick view, a page behind the login (its session is
  // read from storage).
  auto r = report();
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  auto q = env.post("/api/v1/quick", served::quickBody(at));
  ASSERT_EQ(q.status, 200) << q.body;
  const std::string cookie = env.loginCookie();
  ASSERT_NE(cookie, "");
  auto loggedIn = [&](const testsupport::HttpResponse& p) { return p.status != 302 && p.status != 0; };
  auto p = env.get("/servers", {cookie});
  ASSERT_TRUE(loggedIn(p)) << p.status << " " << p.header("Location");

  // Down.
  ASSERT_EQ(env.cluster.stop(), "");
  const size_t logStart = env.root.log().size();
  const int rounds = 5;
  double slowest = 0;
  for (int i = 0; i < rounds; i++) {
    auto t = Clock::now();
    auto rr = report();
    EXPECT_EQ(rr.error, "");
    EXPECT_EQ(rr.status, 500) << rr.body;
    EXPECT_EQ(rr.body, "{}");
    auto qq = env.post("/api/v1/quick", served::quickBody(at));
    EXPECT_EQ(qq.error, "");
    EXPECT_EQ(qq.status, 500);
    EXPECT_EQ(qq.body, "{\"url\":\"\",\"code\":\"\"}\n");
    // A session that storage cannot read counts as no login.
    auto pp = env.get("/servers", {cookie});
    EXPECT_EQ(pp.error, "");
    EXPECT_EQ(pp.status, 302);
    EXPECT_EQ(pp.header("Location"), "/login");
    EXPECT_EQ(env.ping().status, 200);
    slowest = std::max(slowest, millisSince(t));
  }
  EXPECT_TRUE(env.daemon->running());
  std::string downLog = env.root.log().substr(logStart);
  // Each failed storage call left a line saying why: the refused connection.
  EXPECT_GE(testsupport::count(downLog, "Connection refused"), size_t(3 * rounds)) << downLog;

  // Back.
  ASSERT_EQ(env.cluster.start(), "");
  auto back = Clock::now();
  testsupport::HttpResponse again;
  bool served = vtproc::eventually([&] {
    again = report();
    return again.status == 200;
  });
  double resumeMs = millisSince(back);
  ASSERT_TRUE(served) << again.status << " " << again.body << "\n" << env.root.log();
  EXPECT_EQ(env.post("/api/v1/quick", served::quickBody(at)).status, 200);
  auto pp = env.get("/servers", {cookie});
  EXPECT_TRUE(loggedIn(pp)) << pp.status;
  EXPECT_TRUE(env.daemon->running());
  EXPECT_EQ(env.daemon->pid(), pid);

  std::cout << "[ figures  ] slowest round of 4 requests (report, quick view, page, ping) while the database was down: " << slowest << " ms\n"
            << "[ figures  ] first report stored " << resumeMs << " ms after the database was back\n";
}

}  // namespace
