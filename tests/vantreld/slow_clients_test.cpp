// Slow and idle clients do not starve the others: hundreds of connections
// that send nothing or send a body one byte a second, while normal clients
// post reports and open pages. The normal clients keep being served, and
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
  o.idle = 200;
  o.trickle = 100;
  o.normal = 3;
  o.duration = std::chrono::seconds(12);
  // Far longer than a request takes, far shorter than waiting behind the
  // slow connections for their time-outs.
  o.requestLimit = std::chrono::seconds(10);
  o.reportBody = [](int client, int n) {
    return served::reportBody("slow" + std::to_string(client) + "-" + std::to_string(n), 1718281500 + n);
  };
  // "/" behind the login check: the session is read from storage, then a
  // redirect to the server list.
  o.pages = {{"/ping", "", 200}, {"/", cookie + "\r\n", 302}, {"/robots.txt", "", 200}};
  auto r = slowload::run(o);

  std::cout << "[ figures  ] connections open at the server: at most " << r.maxServerConns << ", "
            << r.avgServerConns << " on average; slow connections made " << r.slowOpened << ", closed by the server "
            << r.closedByServer << "; normal requests served " << r.normalOK << ", failed " << r.normalFailed
            << "; latency p50 " << r.p50Ms << " ms, p99 " << r.p99Ms << " ms, max " << r.maxMs << " ms\n";
  for (const auto& f : r.failures) ADD_FAILURE() << f;
  EXPECT_EQ(r.normalFailed, 0);
  // Each normal client went round many times.
  EXPECT_GE(r.normalOK, 3 * 20);
  // The load was there: the server held most slow connections at once, and
  // its time-outs closed them.
  EXPECT_GE(r.maxServerConns, 250);
  EXPECT_GE(r.closedByServer, 300);
  EXPECT_TRUE(env.daemon->running());
}

}  // namespace
