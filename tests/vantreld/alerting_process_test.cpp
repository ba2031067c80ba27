// Alerting end to end: the built vantreld takes reports over HTTP and
// notifies by mail (loopback SMTP server) and on Slack, VictorOps and
// xMatters (loopback receivers); rules and targets are stored through
// MainDB. Every server's previous report is stored directly, so each
// server gets one report over HTTP, 60 s of report time after the last.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/restv1.h"
#include "db/maindb.h"
#include "proc.h"
#include "support/http.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/report_gen.h"
#include "support/smtp_server.h"
#include "support/receiver.h"
#include "util/json/binding.h"
#include "util/slug.h"
#include "vantreld/alerting/check.h"

namespace {

// The loopback receivers are built with this reply, so the daemon's chat calls are answered with
// success.
const std::vector<testsupport::Reply> kOK{{200, "ok"}};

using testsupport::http_request;
using testsupport::ReceivedMail;
using vtproc::eventually;
namespace fs = std::filesystem;

// Arguments are rule type, threshold and unit code: rule(207, 1, 3) is breached by a table over 1
// MiB. Change rules without a threshold leave the last two at 0.
api::AlertingRule rule(int64_t type, double v1 = 0, int64_t unit1 = 0) {
  api::AlertingRule r;
  r.RuleType = type;
  r.Value1 = v1;
  r.Unit1 = unit1;
  return r;
}

constexpr int64_t MiB = 1048576;

// The test reaches the daemon in two ways, over HTTP at base_ and through the shared database with
// mdb_, and reads the outcome from the mail server and receivers it hosts itself.
class AlertingProcess : public testsupport::PgTest {
 protected:
  // The order matters: the config holds the port, the DSN and the mail server's section, so these
  // must exist before it is written, and it must be written before the daemon starts.
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure inside PgTest::SetUp() returns from that function alone, so it has
    // to be checked here before going on.
    if (IsSkipped() || HasFailure()) return;
    smtp_.startForTest();
    if (IsSkipped() || HasFailure()) return;
    root_.shareFromCheckout();
    port_ = testsupport::free_tcp_port();
    // The app URL in the config is built from base_, and the links expected in the messages later
    // start with the same prefix.
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    root_.config(vtproc::serveConfig(port_, dsn_, base_ + "/app/") + smtp_.configSection("Ops <alerts@example.com>"));
    d_.start(root_);
    // An ASSERT that fails inside start() does not end SetUp(), so the failure is picked up here.
    ASSERT_FALSE(HasFatalFailure());
    mdb_ = db::NewMainDB(dsn_, nullptr);
    ASSERT_TRUE(mdb_->Init().ok());
    // The user owns key_, which the seeded and posted reports carry; rules and targets are stored
    // under the returned id.
    auto uid = mdb_->UserAdd("U", "owner@example.com", "C", "hash", key_, util::MakeSlug());
    ASSERT_TRUE(uid.ok());
    uid_ = *uid;
  }
  // gtest runs this even when SetUp() stopped early, so mdb_ may still be null. The daemon is
  // stopped before the database is torn down, as it uses it too.
  void TearDown() override {
    d_.stop();
    if (mdb_) mdb_->Fini();
    PgTest::TearDown();
  }

  // A report whose table_0003 (database db0) has the given size.
  std::shared_ptr<statora::Model> report(int64_t at, int64_t size3 = 8192 * 103) {
    auto m = testsupport::MakeReport(testsupport::kSmallReport, at);
    // The default, 8192 * 103 = 843776 bytes, is below 1 MiB (1048576), so rule(207, 1, 3) is
    // breached only when a caller passes a larger size.
    m->Tables[3].Size = size3;
    m->Settings["server_version"].Setting = "11.1";
    m->Settings["work_mem"].Setting = "4MB";
    // This role is in both reports of a pair, so it must not show up as a change.
    statora::Role app;
    app.Name = "app";
    app.OID = 16400;
    m->Roles.push_back(app);
    return m;
  }
  // Stores the server's previous report directly (this makes the server).
  void seed(const std::string& server, const std::shared_ptr<statora::Model>& m) {
    auto prev = mdb_->InsertReport(key_, server, m);
    ASSERT_TRUE(prev.ok()) << prev.error().message();
  }
  // The ASSERT ends this helper but not the calling test. A 200 means the report was accepted, not
  // that its notifications have gone out, hence the waits in the test.
  void post(const std::string& server, const std::shared_ptr<statora::Model>& m) {
    auto r = http_request("POST", base_ + "/api/v1/report", util::json::Encode(api::ReqReport{key_, server, *m}));
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }
  // Called after seed(), which makes the server that the rule and the targets are stored for.
  void alertRules(const std::string& server, const std::string& email) {
    ASSERT_TRUE(mdb_->AddAlertingRule(uid_, server, rule(207, 1, 3)).ok());  // table over 1 MiB
    ASSERT_TRUE(mdb_->UpdateNotificationSettings(uid_, server, {email}, slack_.url("/slack"), "", vo_.url("/vo"),
                                                  xm_.url("/xm")).ok());
  }
  // Matches mails whose sole recipient is addr; a mail sent to several addresses at once would not
  // be found.
  std::vector<ReceivedMail> mailsTo(const std::string& addr) {
    std::vector<ReceivedMail> out;
    for (auto& m : smtp_.mails())
      if (m.rcptTo == std::vector<std::string>{addr}) out.push_back(m);
    return out;
  }
  std::vector<std::string> bodies(const testsupport::Receiver& rx) {
    std::vector<std::string> out;
    for (const auto& s : rx.seen()) out.push_back(s.body);
    return out;
  }
  // Counts bodies, not occurrences: a body that holds the part twice counts once.
  size_t countWith(const std::vector<std::string>& v, const std::string& part) {
    return std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

  testsupport::TestSmtp smtp_;
  testsupport::Receiver slack_{kOK}, vo_{kOK}, xm_{kOK};
  vtproc::Root root_;
  // Declared after root_, so it is destroyed before the directory it was started from.
  vtproc::ReadyDaemon d_;
  std::shared_ptr<db::MainDB> mdb_;
  const std::string key_ = util::MakeSlug();
  int64_t uid_ = 0;
  int port_ = 0;
  std::string base_;
  // An hour back, so that the posted reports, 60 s later, still lie in the past.
  const int64_t at_ = std::time(nullptr) - 3600;
};

// Six servers, each with its own mail address, so mails can be told apart by recipient. Four test
// the status rule: no stored status, still breached, no longer breached, newly breached. Two test
// change rules. Four of the six must notify.
TEST_F(AlertingProcess, ReportsEndInMailsAndChatMessages) {
  const int64_t next = at_ + 60;
  // Status news and non-news.
  for (const std::string s : {"fresh", "steady", "resolved", "breach"}) {
    seed(s, report(at_));
    alertRules(s, s + "@example.com");
  }
  auto stored = [&](const std::string& server, const statora::Model& m) {
    api::AlertSettings settings;
    // The same rule as in alertRules(), so the stored status has as many rule lists as the one the
    // daemon computes; a differing number would itself be news.
    settings.Rules = {rule(207, 1, 3)};
    ASSERT_TRUE(mdb_->SetAlertStatus(uid_, server, vantreld::checkRules(m, settings)).ok());
  };
  // At 2 MiB the two servers start out breached, while "breach" starts with the default size and
  // so without a breach.
  stored("steady", *report(at_, 2 * MiB));
  stored("resolved", *report(at_, 2 * MiB));
  stored("breach", *report(at_));

  // Change alerts: one pair that differs in everything the rules watch, one
  // that differs in nothing.
  const std::vector<api::AlertingRule> caRules{rule(1001), rule(1004), rule(1005), rule(1006), rule(1007),
                                               rule(1009, 1, 3)};
  auto prev = report(at_);
  auto changed = report(next);
  changed->Settings["server_version"].Setting = "11.2";
  changed->Settings["work_mem"].Setting = "8MB";
  statora::Role role;
  role.Name = "reporting";
  role.OID = 16500;
  changed->Roles.push_back(role);
  // A copy with a new name and OID counts as an added table and keeps the database of the
  // original, hence db0.public.audit_log in the mail.
  statora::Table t = changed->Tables[0];
  t.Name = "audit_log";
  t.OID = 29999;
  changed->Tables.push_back(t);
  // The copy keeps its table name, which the mail names as table_0001.
  statora::Index ix = changed->Indexes[1];
  ix.Name = "idx_new";
  ix.OID = 49999;
  changed->Indexes.push_back(ix);
  // Growth of 2 MiB exceeds the 1 MiB threshold of rule(1009, 1, 3).
  changed->Tables[2].Size += 2 * MiB;
  for (const std::string s : {"changes", "same"}) {
    seed(s, prev);
    ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, s, caRules).ok());
    ASSERT_TRUE(mdb_->UpdateCANotificationSettings(uid_, s, {s + "@example.com"}, slack_.url("/slack"), "",
                                                    vo_.url("/vo"), xm_.url("/xm")).ok());
  }

  // What must not notify goes first; its effects are awaited before the rest.
  post("steady", report(next, 3 * MiB));
  post("same", report(next));
  // The stored status held the 2 MiB size, so 3145728 can appear in it only once the posted report
  // has been checked.
  ASSERT_TRUE(eventually([&] {
    auto rows = vtproc::query(dsn_, "SELECT alert_status::text FROM servers WHERE name='steady'");
    return !rows.empty() && rows[0].find(std::to_string(3 * MiB)) != std::string::npos;
  })) << root_.log();
  post("fresh", report(next));
  post("resolved", report(next));
  post("breach", report(next, 2 * MiB));
  post("changes", changed);

  // The waits use >= so that a surplus message ends them and then fails the exact counts below,
  // instead of running into a timeout.
  ASSERT_TRUE(eventually([&] { return smtp_.mails().size() >= 4 && slack_.seen().size() >= 4; })) << root_.log();
  // VictorOps: one breach and seven changes; xMatters: one of each.
  ASSERT_TRUE(eventually([&] { return vo_.seen().size() >= 8 && xm_.seen().size() >= 2; })) << root_.log();

  auto fresh = mailsTo("fresh@example.com");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].subject, "Vantrel Alerts for fresh - 0");
  EXPECT_EQ(fresh[0].mailFrom, "alerts@example.com");
  // The header shows the name "Vantrel" and not the configured "Ops"; the address is kept.
  EXPECT_NE(fresh[0].headers.find("From: \"Vantrel\" <alerts@example.com>"), std::string::npos) << fresh[0].headers;
  auto resolved = mailsTo("resolved@example.com");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].subject, "Vantrel Alerts for resolved - 0");
  EXPECT_NE(resolved[0].html.find("All alerts are resolved"), std::string::npos);
  // The size went from 2 to 3 MiB, but the object and its status stayed the same, so this is no
  // news.
  EXPECT_TRUE(mailsTo("steady@example.com").empty());

  auto breach = mailsTo("breach@example.com");
  ASSERT_EQ(breach.size(), 1u);
  EXPECT_EQ(breach[0].subject, "Vantrel Alerts for breach - 1");
  const std::string& html = breach[0].html;
  const std::string page = base_ + "/app/server/breach/";
  EXPECT_NE(html.find("href=\"" + page + "db/db0/public.table_0003\""), std::string::npos) << html;
  EXPECT_NE(html.find("db0.public.table_0003"), std::string::npos);
  EXPECT_NE(html.find("Table size is greater than 1 MiB"), std::string::npos);
  EXPECT_NE(html.find("<b>2 MiB</b>"), std::string::npos);
  EXPECT_NE(html.find("href=\"" + page + "\""), std::string::npos);
  // Setting the variable writes the mail's HTML to that path for viewing; the result of the test
  // does not depend on it.
  if (const char* keep = std::getenv("VANTREL_KEEP_ALERT_MAIL")) vtproc::writeFile(keep, html);

  auto changes = mailsTo("changes@example.com");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].subject, "Vantrel Change Alerts for changes");
  // Quotes appear as &#34; because the texts are HTML-escaped. Rule 1004 reports server_version
  // again beside rule 1001, so the changes add up to seven: 1 + 2 + 1 + 1 + 1 + 1.
  for (const std::string item :
       {"PostgreSQL Version", "Configuration Setting &#34;work_mem&#34;", "Configuration Setting &#34;server_version&#34;",
        "New Role Added", "New Table Added", "db0.public.audit_log", "New Index Added to Table &#34;table_0001&#34;",
        "Size of Table &#34;db2.public.table_0002&#34; Changed"})
    EXPECT_NE(changes[0].html.find(item), std::string::npos) << item << "\n" << changes[0].html;
  EXPECT_TRUE(mailsTo("same@example.com").empty());
  EXPECT_EQ(smtp_.mails().size(), 4u);

  // Slack: the three status messages and the changes, nothing for the rest.
  auto slack = bodies(slack_);
  EXPECT_EQ(slack.size(), 4u);
  EXPECT_EQ(countWith(slack, "|fresh\\u003e*"), 1u);
  EXPECT_EQ(countWith(slack, "|resolved\\u003e*"), 1u);
  EXPECT_EQ(countWith(slack, "\\u003c" + page + "db/db0/public.table_0003|db0.public.table_0003\\u003e is 2 MiB"), 1u);
  EXPECT_EQ(countWith(slack, "Vantrel Change Alerts for changes"), 1u);

  auto vo = bodies(vo_);
  // One message per breached object and one per change. The servers with 0 breaches add none here
  // or at xMatters.
  EXPECT_EQ(vo.size(), 8u);
  EXPECT_EQ(countWith(vo, R"("entity_id":"Vantrel/changes/changes")"), 7u);
  EXPECT_EQ(countWith(vo, R"("entity_id":"Vantrel/breach/db0.public.table_0003")"), 1u);
  auto xm = bodies(xm_);
  EXPECT_EQ(xm.size(), 2u);
  EXPECT_EQ(countWith(xm, R"("Server":"breach","Severity":"Critical")"), 1u);
  EXPECT_EQ(countWith(xm, R"("Server":"changes","Changes":)"), 1u);
  EXPECT_NE(root_.log().find("sent out change alerts server=changes changes=7 took: proc="), std::string::npos)
      << root_.log();
}

}  // namespace
