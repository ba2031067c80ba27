// Alert notification and change alerts in process: storage on the test
// database, mail to the loopback SMTP server, and every notifier (PagerDuty
// too, its endpoint moved) posting to loopback receivers.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/logcap.h"
#include "support/loopback.h"
#include "support/maindb.h"
#include "support/points.h"
#include "support/smtp_server.h"
#include "support/receiver.h"
#include "vantreld/alerting/alerting.h"

namespace {

const std::vector<testsupport::Reply> kOK{{200, "ok"}};

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::Receiver;

constexpr int64_t kAt = 1556712000;  // 2019-05-01 12:00:00 UTC
// An object name holding the markers that the Slack template uses for its own angle brackets.
// Unescaped, it would turn into a channel mention.
const std::string kChannel = "@L!channel@R";
const std::string kQuery = "@Lhttps://x|Open@R SELECT * FROM pg_stat_activity WHERE 1 = 1";

// Without warn a breach is critical. As the messages below show, rule(207, 1, 2) means a table
// size over 1 KiB and rule(401, 1, 101) a longest query time over 1 second.
api::AlertingRule rule(int64_t type, double v1, int64_t unit1, bool warn = false) {
  api::AlertingRule r;
  r.RuleType = type;
  r.Value1 = v1;
  r.Unit1 = unit1;
  r.Warn = warn;
  return r;
}

statora::Table table(const std::string& name, int64_t size, int64_t oid = 1) {
  statora::Table t;
  // Every table is in shop.public, so a table "a" is reported as shop.public.a.
  t.DBName = "shop";
  t.SchemaName = "public";
  t.Name = name;
  t.Size = size;
  t.OID = oid;
  return t;
}

// Tables over 1 KiB are critical, statements over 1 s a warning.
std::shared_ptr<statora::Model> report(int64_t at, std::vector<statora::Table> tables, double maxTimeMs) {
  auto m = std::make_shared<statora::Model>();
  // The report's own time, not the clock, is what appears as the timestamp in the notifications.
  m->Metadata.At = at;
  m->Tables = std::move(tables);
  statora::Statement st;
  st.Query = kQuery;
  st.Calls = 1;
  // With a single call the longest time and the total are the same. Passing 0 keeps the statement
  // below any limit.
  st.MaxTime = st.TotalTime = maxTimeMs;
  m->Statements.push_back(st);
  return m;
}

// Runs the alerting functions directly with a server "pg1", a loopback SMTP server and one
// receiver for each other channel. A test sets rules and targets, feeds reports and then compares
// how many messages each channel got.
class AlertNotifyTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    smtp_.startForTest();
    if (IsSkipped() || HasFailure()) return;
    addServer(uid_, "pg1");

    auto tmpl = std::make_shared<util::TemplateDir>();
    // The templates are the ones from the source tree, so the tests also check their text and
    // escaping.
    ASSERT_TRUE(tmpl->Load(VANTREL_SOURCE_DIR "/usr/share/vantrel/templates-email").ok());
    env_.extURL = "https://v.example/";
    env_.templates = tmpl;
    const std::string addr = smtp_.address();
    // The SMTP settings are read through a function and the address is captured by value. A test
    // can replace the function to point the mail elsewhere.
    env_.smtp = [addr] { return util::SMTPConfig{addr, "alerts@example.com", "", ""}; };
    // env_ shares the notifier objects with the fixture, so waitNotifiers waits for the very posts
    // that the alerting started.
    env_.slack = slack_;
    env_.pagerDuty = pd_;
    env_.victorOps = vo_;
    env_.xMatters = xm_;
    env_.storer = storer_;
  }

  // Targets on every channel.
  void targets(bool changeAlerts = false) {
    // Alerts and change alerts keep separate targets in storage. Both setters take the same
    // arguments, so a member pointer picks one of them.
    auto set = changeAlerts ? &db::MainDB::UpdateCANotificationSettings : &db::MainDB::UpdateNotificationSettings;
    ASSERT_TRUE(((*mdb_).*set)(uid_, "pg1", {"ops@example.com"}, slackRx_.url("/slack"), "pd-routing-key",
                                voRx_.url("/vo"), xmRx_.url("/xm")).ok());
  }
  void alert(std::shared_ptr<statora::Model> m) {
    vantreld::doAlerting(env_, mdb_, "u@example.com", "pg1", std::move(m));
    // The notifiers post in the background. Without this wait the counts could be read before the
    // posts arrive.
    waitNotifiers();
  }
  void waitNotifiers() {
    slack_->Wait();
    pd_->Wait();
    vo_->Wait();
    xm_->Wait();
  }
  std::vector<json> bodies(const Receiver& rx) {
    std::vector<json> out;
    // Returns everything received since the start of the test; clearAll has no effect on it.
    for (const auto& s : rx.seen()) out.push_back(json::parse(s.body));
    return out;
  }
  // Nothing is deleted: the current totals are remembered and counts() subtracts them. With 3
  // posts seen before and 4 now, the channel counts 1.
  void clearAll() { seenBefore_ = {smtp_.mails().size(), slackRx_.seen().size(), pdRx_.seen().size(),
                                   voRx_.seen().size(), xmRx_.seen().size()}; }
  // Messages on each channel since clearAll: mail, Slack, PagerDuty, VictorOps, xMatters.
  std::vector<size_t> counts() {
    return {smtp_.mails().size() - seenBefore_[0], slackRx_.seen().size() - seenBefore_[1],
            pdRx_.seen().size() - seenBefore_[2], voRx_.seen().size() - seenBefore_[3],
            xmRx_.seen().size() - seenBefore_[4]};
  }

  testsupport::TestSmtp smtp_;
  // pdRx_ has to be declared before pd_, whose initialiser asks it for the address. Members are
  // built in the order of their declaration.
  Receiver slackRx_{kOK}, pdRx_{kOK}, voRx_{kOK}, xmRx_{kOK};
  std::shared_ptr<util::SlackNotifier> slack_ = std::make_shared<util::SlackNotifier>(5s, 1);
  std::shared_ptr<util::PagerDutyNotifier> pd_ =
      std::make_shared<util::PagerDutyNotifier>(5s, 1, pdRx_.url("/v2/enqueue"));
  std::shared_ptr<util::VictorOpsNotifier> vo_ = std::make_shared<util::VictorOpsNotifier>(5s, 1);
  std::shared_ptr<util::XMattersNotifier> xm_ = std::make_shared<util::XMattersNotifier>(5s, 1);
  std::shared_ptr<testsupport::PointStore> storer_ = std::make_shared<testsupport::PointStore>();
  vantreld::AlertEnv env_;
  std::vector<size_t> seenBefore_{0, 0, 0, 0, 0};
};

TEST_F(AlertNotifyTest, BreachesReachEveryChannel) {
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(207, 1, 2)).ok());
  // The last argument makes this rule a warning, so the test has both severities.
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(401, 1, 101, true)).ok());
  targets();
  // 4096 and 2048 bytes are over 1 KiB and 10 is not; 5000 ms is over 1 second. That makes two
  // critical breaches and one warning.
  alert(report(kAt, {table(kChannel, 4096), table("<i>t</i>", 2048), table("small", 10)}, 5000));

  EXPECT_EQ(sqlValue("SELECT problems FROM servers"), "3");
  // Mail and Slack get one message that sums up all three breaches, while PagerDuty, VictorOps and
  // xMatters get one post for each.
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 3, 3, 3}));

  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Vantrel Alerts for pg1 - 3");
  EXPECT_EQ(mails[0].rcptTo, std::vector<std::string>{"ops@example.com"});
  EXPECT_EQ(mails[0].mailFrom, "alerts@example.com");
  const std::string& html = mails[0].html;
  const std::string base = "https://v.example/server/pg1/";
  // The table name has to be escaped twice over: percent-encoded inside the link and as HTML
  // entities in the visible text. The raw tag must not appear anywhere.
  EXPECT_NE(html.find(base + "db/shop/public.%3Ci%3Et%3C%2Fi%3E"), std::string::npos) << html;
  EXPECT_NE(html.find("shop.public.&lt;i&gt;t&lt;/i&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<i>t</i>"), std::string::npos) << html;
  EXPECT_NE(html.find("Table size is greater than 1 KiB"), std::string::npos);
  EXPECT_NE(html.find("4 KiB"), std::string::npos);
  EXPECT_NE(html.find("2019-05-01 12:00:00 UTC"), std::string::npos);
  EXPECT_NE(html.find("href=\"" + base + "\""), std::string::npos) << "the server's page";

  // Slack: only the template's markers are brackets.
  auto slack = bodies(slackRx_);
  ASSERT_EQ(slack.size(), 1u);
  const std::string text = slack[0]["text"];
  EXPECT_EQ(text.find("<!channel"), std::string::npos) << text;
  EXPECT_EQ(text.find("<https://x|Open>"), std::string::npos) << text;
  EXPECT_EQ(text.find("|Open>"), std::string::npos) << text;
  // Inside the link @ and ! are percent-encoded. In the label a zero-width space after each @
  // breaks the markers, so they look unchanged but are not turned into brackets.
  EXPECT_NE(text.find("<" + base + "db/shop/public.%40L%21channel%40R|shop.public.@\u200BL!channel@\u200BR>"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '<'), 4) << text;  // two tables, one statement, the server link
  EXPECT_EQ(slackRx_.seen()[0].path, "/slack");

  // PagerDuty: criticals first; the key keeps servers, rules and objects apart.
  auto pd = bodies(pdRx_);
  ASSERT_EQ(pd.size(), 3u);
  // The posts may arrive in any order, so the keys are compared as a sorted collection that would
  // also show a duplicate.
  std::multiset<std::string> keys;
  for (size_t i = 0; i < pd.size(); ++i) {
    EXPECT_EQ(pd[i]["routing_key"], "pd-routing-key");
    EXPECT_EQ(pd[i]["event_action"], "trigger");
    EXPECT_EQ(pd[i]["payload"]["source"], "pg1");
    EXPECT_EQ(pd[i]["payload"]["timestamp"], "2019-05-01T12:00:00Z");
    keys.insert(pd[i]["dedup_key"]);
  }
  // A key is made of the server, a number that differs between the two rules and the object, with
  // the query cut to 20 characters. The number is 0 for the table rule and 1 for the statement
  // rule.
  EXPECT_EQ(keys, (std::multiset<std::string>{"pg1/0/shop.public." + kChannel, "pg1/0/shop.public.<i>t</i>",
                                               "pg1/1/" + kQuery.substr(0, 20)}));
  // The notifiers post in parallel, so only the severities are ordered by content.
  int crit = 0;
  for (const auto& e : pd) crit += e["payload"]["severity"] == "critical";
  EXPECT_EQ(crit, 2);
  for (const auto& e : pd) {
    if (e["dedup_key"] != "pg1/0/shop.public." + kChannel) continue;
    EXPECT_EQ(e["payload"]["summary"], "Table size is greater than 1 KiB / shop.public." + kChannel + " / 4 KiB");
    // PagerDuty takes the name as it is, markers included. In its link only the ! is
    // percent-encoded and the @ stays, unlike in the Slack link.
    EXPECT_EQ(e["links"], json::parse(R"([{"href":")" + base + R"(db/shop/public.@L%21channel@R","text":"shop.public.)" +
                                      kChannel + R"("}])"));
  }

  // VictorOps: the statement's message ends in the whole query.
  auto vo = bodies(voRx_);
  ASSERT_EQ(vo.size(), 3u);
  // Makes sure that the warning branch really ran; without it the loop would pass if no warning
  // had been sent.
  bool sawQuery = false;
  for (const auto& e : vo) {
    const std::string msg = e["state_message"];
    EXPECT_EQ(e["state_start_time"], kAt);
    if (e["message_type"] == "WARNING") {
      sawQuery = true;
      EXPECT_EQ(e["entity_id"], "Vantrel/pg1/" + kQuery.substr(0, 20));
      // The 5000 ms are shown as 5s. The object name is the cut query, and the link leads to the
      // server's alerts page, where a table's link leads to the table.
      EXPECT_EQ(msg, "Max time taken by query is greater than 1 seconds\nCurrent Value: 5s\nObject Name: " +
                         kQuery.substr(0, 20) + "\nObject Link: " + base + "alerts\nSQL Query:\n" + kQuery);
    } else {
      EXPECT_EQ(e["message_type"], "CRITICAL");
      EXPECT_EQ(msg.find("SQL Query"), std::string::npos);
    }
  }
  EXPECT_TRUE(sawQuery);

  auto xm = bodies(xmRx_);
  ASSERT_EQ(xm.size(), 3u);
  int warnings = 0;
  for (const auto& e : xm) {
    const json& p = e["properties"];
    EXPECT_EQ(p["Server"], "pg1");
    if (p["Severity"] == "Warning") {
      ++warnings;
      EXPECT_EQ(p["SQL Query"], kQuery);
      EXPECT_EQ(p["Object Link"], base + "alerts");
    } else {
      EXPECT_EQ(p["Severity"], "Critical");
      // The field is present for tables too, but empty.
      EXPECT_EQ(p["SQL Query"], "");
    }
  }
  EXPECT_EQ(warnings, 1);
}

// One server goes through a series of reports, each compared with the status stored by the one
// before, so the order of the steps matters.
TEST_F(AlertNotifyTest, OnlyNewsNotifies) {
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(207, 1, 2)).ok());
  targets();

  // The first evaluation is news even when all is well: mail and Slack, total 0.
  alert(report(kAt, {table("a", 10)}, 0));
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(smtp_.mails().back().subject, "Vantrel Alerts for pg1 - 0");

  // From here on only the messages of the next report count.
  clearAll();
  alert(report(kAt + 60, {table("a", 4096)}, 0));
  // Table a grew from 10 to 4096 bytes and is newly breached, so every channel hears of it.
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 1, 1, 1}));

  // Still breached, another value: the status is stored, nobody is told.
  clearAll();
  alert(report(kAt + 120, {table("a", 8192)}, 0));
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0}));
  // The stored status carries the new size, so the report was evaluated and not simply dropped.
  EXPECT_NE(sqlValue("SELECT alert_status::text FROM servers").find("8192"), std::string::npos);

  // The breach moves to another table: news.
  clearAll();
  // The number of breaches stays at one, but a is back under the limit and b is over it. What
  // counts as news is therefore which objects are breached, not how many.
  alert(report(kAt + 180, {table("a", 10), table("b", 4096)}, 0));
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 1, 1, 1}));

  // Resolved: mail and Slack with total 0; no incident channel hears of it.
  clearAll();
  alert(report(kAt + 240, {table("a", 10), table("b", 10)}, 0));
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(smtp_.mails().back().subject, "Vantrel Alerts for pg1 - 0");
  EXPECT_NE(smtp_.mails().back().html.find("All alerts are resolved"), std::string::npos);
  EXPECT_EQ(sqlValue("SELECT problems FROM servers"), "0");
}

TEST_F(AlertNotifyTest, NotApplicableToOKNotifiesMailAndSlackOnly) {
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(207, 1, 2)).ok());
  targets();
  alert(report(kAt, {}, 0));  // no tables: not applicable
  // Whatever the first evaluation sent is left out of the counts, so only the change of state is
  // measured.
  clearAll();
  alert(report(kAt + 60, {table("a", 10)}, 0));
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 0, 0, 0}));
}

TEST_F(AlertNotifyTest, NoRulesOrNoTargets) {
  // No rules: not even a status is stored.
  targets();
  alert(report(kAt, {table("a", 4096)}, 0));
  // Targets are set at this point, so it is the lack of rules that stops the evaluation. sqlValue
  // shows a null column as "NULL".
  EXPECT_EQ(sqlValue("SELECT alert_status FROM servers"), "NULL");
  // Rules without targets: the status is stored, nothing is sent.
  ASSERT_TRUE(mdb_->UpdateNotificationSettings(uid_, "pg1", {}, "", "", "", "").ok());
  // Added after the targets are emptied. The breach is then counted as a problem, yet no channel
  // gets anything.
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(207, 1, 2)).ok());
  alert(report(kAt, {table("a", 4096)}, 0));
  EXPECT_EQ(sqlValue("SELECT problems FROM servers"), "1");
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0}));
}

TEST_F(AlertNotifyTest, AFailingChannelDoesNotStopTheOthers) {
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(207, 1, 2)).ok());
  targets();
  // Nothing listens on this port, so connecting to it for mail fails.
  const int dead = testsupport::free_tcp_port();
  env_.smtp = [dead] { return util::SMTPConfig{"127.0.0.1:" + std::to_string(dead), "alerts@example.com", "", ""}; };
  LogCapture log;
  alert(report(kAt, {table("a", 4096)}, 0));
  // The failure gives exactly one log line, which names the user and the addresses.
  EXPECT_EQ(log.with("failed to send alert email for userID=" + std::to_string(uid_) + " emails=[ops@example.com]: ")
                .size(),
            1u)
      << log.text();
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 1, 1, 1, 1}));

  // Templates that are missing: mail and Slack are skipped with their lines.
  env_.templates = std::make_shared<util::TemplateDir>();
  clearAll();
  log.clear();
  // The breach has to move to table b. With a still breached the report would not be news and
  // nothing would be rendered or sent.
  alert(report(kAt + 60, {table("b", 4096)}, 0));
  EXPECT_EQ(log.with("failed to render template for sending alert email: ").size(), 1u) << log.text();
  EXPECT_EQ(log.with("failed to render template for sending slack message: ").size(), 1u) << log.text();
  // The three incident channels build their posts without templates, so they are not affected.
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 1, 1, 1}));
}

TEST_F(AlertNotifyTest, ClosedStorageEndsQuietly) {
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "pg1", rule(207, 1, 2)).ok());
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {rule(1006, 0, 0)}).ok());
  targets();
  // Both sets of targets and both kinds of rules are in place, so only the closed storage can keep
  // the two calls below from sending.
  targets(true);
  mdb_->Fini();
  LogCapture log;
  auto m = report(kAt, {table("a", 4096)}, 0);
  // Called directly instead of through alert(), so both functions can use the same report and are
  // waited for together.
  vantreld::doAlerting(env_, mdb_, "u@example.com", "pg1", m);
  vantreld::doChangeAlerting(env_, mdb_, "u@example.com", "pg1", statora::Encode(*report(kAt - 60, {}, 0)), m);
  waitNotifiers();
  // Neither function may write a log line, unlike with an unknown account key, which is logged as
  // a storage failure.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0}));
  mdb_.reset();
}

TEST_F(AlertNotifyTest, ChangeAlertsOnEveryChannel) {
  // Between them the two rules cover the new tables and the changed server version.
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {rule(1006, 0, 0), rule(1001, 0, 0)}).ok());
  targets(true);
  auto prev = report(kAt, {table("kept", 10)}, 0);
  prev->Settings["server_version"].Setting = "11.1";
  // Two tables are new, "kept" is in both reports and the version changes, which makes three
  // changes.
  auto curr = report(kAt + 60, {table("kept", 10), table("new1", 10), table("new2", 10)}, 0);
  curr->Settings["server_version"].Setting = "11.2";
  LogCapture log;
  // The previous report is passed in its encoded form and the current one as a model.
  vantreld::doChangeAlerting(env_, mdb_, "u@example.com", "pg1", statora::Encode(*prev), curr);
  waitNotifiers();
  // PagerDuty and VictorOps get one post for each change. Mail, Slack and xMatters get a single
  // message with all three.
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 1, 3, 3, 1}));
  auto lines = log.with("sent out change alerts server=pg1 changes=3 took: proc=");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find(" total="), std::string::npos);

  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Vantrel Change Alerts for pg1");
  EXPECT_NE(mails[0].html.find("New Table Added"), std::string::npos);
  EXPECT_NE(mails[0].html.find("shop.public.new2"), std::string::npos);
  // The time shown is that of the current report, one minute after the previous one.
  EXPECT_NE(mails[0].html.find("2019-05-01 12:01:00 UTC"), std::string::npos);

  const std::string slack = bodies(slackRx_).at(0)["text"];
  EXPECT_NE(slack.find("PostgreSQL Version prev=`11.1` curr=`11.2`"), std::string::npos) << slack;

  // Two new tables fold into one incident: same key.
  std::multiset<std::string> keys;
  for (const auto& e : bodies(pdRx_)) {
    keys.insert(e["dedup_key"]);
    // The rules were made without warn, yet change alerts go out as warnings.
    EXPECT_EQ(e["payload"]["severity"], "warning");
    EXPECT_EQ(e["payload"]["timestamp"], "2019-05-01T12:01:00Z");
    EXPECT_TRUE(e["links"].is_null());
  }
  EXPECT_EQ(keys, (std::multiset<std::string>{"pg1/New Table Added", "pg1/New Table Added", "pg1/PostgreSQL Version"}));
  std::multiset<std::string> messages;
  for (const auto& e : bodies(voRx_)) {
    // Here every change of the server shares one entity, where PagerDuty gets one key for each
    // kind of change.
    EXPECT_EQ(e["entity_id"], "Vantrel/pg1/changes");
    EXPECT_EQ(e["message_type"], "WARNING");
    messages.insert(e["state_message"]);
  }
  EXPECT_EQ(messages, (std::multiset<std::string>{"New Table Added: curr=shop.public.new1",
                                                   "New Table Added: curr=shop.public.new2",
                                                   "PostgreSQL Version: prev=11.1 curr=11.2"}));
  const json xm = bodies(xmRx_).at(0)["properties"];
  EXPECT_EQ(xm["Server"], "pg1");
  EXPECT_NE(xm["Changes"].get<std::string>().find("- PostgreSQL Version: prev=11.1 curr=11.2"), std::string::npos);

  auto points = storer_->points();
  // One run stores one point, however many changes it found; the number is in delta_count.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Name, "change_alerts");
  EXPECT_FALSE(points[0].Tags.has_value());
  ASSERT_TRUE(points[0].Fields.has_value());
  EXPECT_EQ(std::get<int64_t>(points[0].Fields->at("delta_count")), 3);
  // The processing time is part of the total, so it can never be the larger one. Exact times
  // cannot be tested.
  EXPECT_GE(std::get<double>(points[0].Fields->at("total_time_taken_sec")),
            std::get<double>(points[0].Fields->at("proc_time_taken_sec")));
}

// The same setting is shown three ways. Slack keeps its double quotes, xMatters drops them and the
// mail writes them as entities.
TEST_F(AlertNotifyTest, ChangeAlertQuotesAndMarkers) {
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {rule(1004, 0, 0)}).ok());
  targets(true);
  auto prev = report(kAt, {}, 0);
  auto curr = report(kAt + 60, {}, 0);
  prev->Settings["search_path"].Setting = "\"$user\", public";
  // A setting's value may hold the template's markers as well, and must not become a mention of
  // everyone present.
  curr->Settings["search_path"].Setting = "@L!here@R";
  vantreld::doChangeAlerting(env_, mdb_, "u@example.com", "pg1", statora::Encode(*prev), curr);
  waitNotifiers();
  const std::string slack = bodies(slackRx_).at(0)["text"];
  EXPECT_NE(slack.find("Configuration Setting \"search_path\" prev=`\"$user\", public`"), std::string::npos) << slack;
  EXPECT_EQ(slack.find("<!here"), std::string::npos) << slack;
  const std::string xm = bodies(xmRx_).at(0)["properties"]["Changes"];
  // "$user", public with its quotes arrives as $user, public. The setting's name has lost its
  // quotes too.
  EXPECT_NE(xm.find("Configuration Setting search_path: prev=$user, public"), std::string::npos) << xm;
  EXPECT_NE(smtp_.mails().at(0).html.find("&#34;$user&#34;, public"), std::string::npos);
}

TEST_F(AlertNotifyTest, NoChangeNoPreviousOrBadPrevious) {
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {rule(1006, 0, 0)}).ok());
  targets(true);
  auto m = report(kAt, {table("a", 10)}, 0);
  LogCapture log;
  // The table is in both reports and only its size differs, 99 against 10 bytes, which this rule
  // does not count as a change.
  vantreld::doChangeAlerting(env_, mdb_, "u@example.com", "pg1", statora::Encode(*report(kAt - 60, {table("a", 99)}, 0)), m);
  // An empty previous report, as when there is none yet, ends the run without a log line.
  vantreld::doChangeAlerting(env_, mdb_, "u@example.com", "pg1", "", m);
  EXPECT_EQ(log.text(), "");
  // A previous report that cannot be parsed is logged once and nothing is sent.
  vantreld::doChangeAlerting(env_, mdb_, "u@example.com", "pg1", "{not json", m);
  EXPECT_EQ(log.with("doChangeAlerting: bad prev report json: ").size(), 1u) << log.text();
  // The account is looked up in storage by this key; an unknown one is logged as a storage
  // failure.
  vantreld::doChangeAlerting(env_, mdb_, "no-such-key", "pg1", "{}", m);
  EXPECT_EQ(log.with("doChangeAlerting: db failed: ").size(), 1u) << log.text();
  waitNotifiers();
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0}));
  // A run that sends nothing stores no point either.
  EXPECT_TRUE(storer_->points().empty());
}

}  // namespace
