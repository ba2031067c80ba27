// Slow and idle clients do not starve the others: more connections than the
// server has workers, sending nothing or a body one byte a second, while
// normal clients post reports and open pages. The server holds all the slow
// connections at once, every normal request is answered as it should be, and
// the server's time-outs close the slow connections (which come back).
#include <iostream>

#include <gtest/gtest.h>

#include "served.h"
#include "support/slowload.h"

namespace {

TEST(SlowClients, NormalClientsKeepBeingServed) {
  if (!served::haveCluster()) GTEST_SKIP() << "needs PostgreSQL: set VANTREL_TEST_PG (scripts/test does)";
  served::Env env;
  ASSERT_EQ(env.setUp(), "");
  ASSERT_EQ(env.startDaemon(), "");
  ASSERT_EQ(env.addAccount(), "");
  const std::string cookie = env.loginCookie();
  ASSERT_NE(cookie, "");

  slowload::Options o;
  o.port = env.port;
  // Together far more than the server's 64 workers.
  o.idle = 120;
  o.trickle = 80;
  o.normal = 3;
  // Only keeps a hung server from hanging the test.
  o.requestLimit = std::chrono::seconds(60);
  o.reportBody = [](int client, int n) {
    return served::reportBody("slow" + std::to_string(client) + "-" + std::to_string(n), 1718281500 + n);
  };
  // "/" behind the login check: the session is read from storage, then a
  // redirect to the server list.
  o.pages = {{"/ping", "", 200}, {"/", cookie + "\r\n", 302}, {"/robots.txt", "", 200}};

  slowload::Load load(o);
  const int wanted = load.slowWanted();
  const bool allHeld = vtproc::eventually([&] { return load.serverConns() >= wanted; });
  const bool allTimedOut = vtproc::eventually([&] { return load.slowClosedOnce() == wanted; });
  // Every normal client went through every page twice, each after a report.
  const bool served = vtproc::eventually([&] { return load.normalRounds() >= 2; });
  const int closedOnce = load.slowClosedOnce();
  auto r = load.stop();

  std::cout << "[ figures  ] connections open at the server: at most " << r.maxServerConns << ", "
            << r.avgServerConns << " on average; slow connections made " << r.slowOpened << ", closed by the server "
            << r.closedByServer << "; normal requests served " << r.normalOK << ", failed " << r.normalFailed
            << "; latency p50 " << r.p50Ms << " ms, p99 " << r.p99Ms << " ms, max " << r.maxMs << " ms\n";
  EXPECT_TRUE(allHeld) << "the server never held all " << wanted << " slow connections at once";
  EXPECT_TRUE(allTimedOut) << "the server closed " << closedOnce << " of " << wanted << " slow connections";
  EXPECT_TRUE(served) << "normal clients did not go round the pages";
  for (const auto& f : r.failures) ADD_FAILURE() << f;
  EXPECT_EQ(r.normalFailed, 0);
  EXPECT_TRUE(env.daemon->running());
}

}  // namespace
