// eventlog tail: follows "eventlog_notif", forwards to a webhook and goes on
// after the database restarts.
#include <regex>

#include <gtest/gtest.h>

#include "support/cluster.h"
#include "support/receiver.h"
#include "util/notify.h"
#include "vantrel-admin/admin.h"

namespace {

TEST(AdminEventlog, PrintsForwardsAndSurvivesARestart) {
  testsupport::Cluster cluster;
  std::string err = cluster.start();
  // An error that mentions scripts/pg skips the test; any other start error fails it below.
  if (err.find("scripts/pg") != std::string::npos) GTEST_SKIP() << err;
  ASSERT_EQ(err, "");
  ASSERT_EQ(cluster.createDatabase("evlog"), "");
  std::string dsn = cluster.dsn("evlog");
  admintest::installSchema(dsn);

  testsupport::Receiver hook({{200, "ok"}});
  vtproc::Root root;
  admintest::configure(root, dsn);
  vtproc::Daemon tail(root, {"--tz", "UTC", "eventlog", "tail", hook.url("/hook")}, {},
                      "vantrel-admin");

  auto notify = [&](const std::string& payload) {
    // Dollar quoting lets the JSON pass without escaping, as long as a payload holds no "$$"
    // itself.
    return testsupport::exec_sql(dsn, "SELECT pg_notify('eventlog_notif', $$" + payload + "$$)");
  };
  // Events sent before the follower listens are lost: probe until one shows.
  auto listening = [&](const std::string& probe) {
    return vtproc::eventually([&] {
      // The result is ignored because the database may not answer yet. A probe may be sent and
      // printed several times, so later checks search the output instead of comparing it whole.
      notify("{\"type\": \"" + probe + "\"}");
      return tail.out().find(probe) != std::string::npos;
    });
  };
  ASSERT_TRUE(listening("probe.one")) << tail.err();

  const std::string login = R"({"type": "user.login", "details": {"email": "ann@example.com"}})";
  ASSERT_EQ(notify(login), "");
  ASSERT_EQ(notify(R"({"kind": "none"})"), "");
  ASSERT_EQ(notify(R"([1, 2])"), "");
  // PostgreSQL delivers notifications in commit order, so once the last one is printed the two
  // before it are in the output too.
  ASSERT_TRUE(vtproc::eventually([&] { return tail.out().find("[1, 2]") != std::string::npos; }));
  std::string out = tail.out();
  const std::string when = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} UTC)";
  // The payload contains characters special to a regex, so each gets a backslash first:
  // "user.login" becomes "user\.login".
  EXPECT_TRUE(std::regex_search(out, std::regex(when + R"( \| user\.login\n)" +
                                               std::regex_replace(login, std::regex(R"([{}.\[\]])"), R"(\$&)") +
                                               "\n")))
      << out;
  // An object without a type is shown as <nil>, while an array, though valid JSON, counts as bad.
  EXPECT_TRUE(std::regex_search(out, std::regex(when + R"( \| <nil>\n\{"kind": "none"\}\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(when + R"( \| \(bad json\)\n\[1, 2\]\n)"))) << out;

  std::string expectBody = util::encodeSlackPayload("user.login: " + login);
  // Forwarding may lag behind printing, so the webhook is polled.
  ASSERT_TRUE(vtproc::eventually([&] {
    for (const auto& s : hook.seen())
      if (s.body == expectBody) return true;
    return false;
  })) << "webhook never got the login";
  for (const auto& s : hook.seen()) EXPECT_EQ(s.body.find("[1, 2]"), std::string::npos) << s.body;

  // Stopping the cluster cuts the follower's connection. The second probe needs a new name, as the
  // first is already in the output and would match at once.
  ASSERT_EQ(cluster.stop(), "");
  ASSERT_EQ(cluster.start(), "");
  ASSERT_TRUE(listening("probe.two")) << tail.err();
  EXPECT_TRUE(tail.running());
  EXPECT_NE(tail.err().find("vantrel-admin: connection error: "), std::string::npos) << tail.err();
}

}  // namespace
