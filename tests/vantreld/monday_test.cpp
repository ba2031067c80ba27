// The weekly mail: sentences from facts, and whole runs over stored reports
// with the mails at the loopback SMTP server and the metric point at the
// InfluxDB that scripts/test starts.
#include "vantreld/jobs/monday.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/facts.h"
#include "support/influx.h"
#include "support/logcap.h"
#include "support/points.h"
#include "support/smtp_server.h"
#include "support/process.h"
#include "util/metrics/influxdb.h"

namespace {

using db::MondayMailDBInfo;
using db::MondayMailInfo;
using vantreld::jobs::mmColor;

// Expected sentences are built with the same function the makers use, so those tests check wording
// and figures. The markup itself is pinned down once, in ColorEscapes.
std::string c(const std::string& s) { return mmColor(s); }

// Builds the facts of a user with a single server. The slots are passed as names, while the
// sentence reports how many there are.
MondayMailInfo oneServer(const std::string& server, std::map<std::string, MondayMailDBInfo> dbs,
                         std::vector<std::string> inactive = {}) {
  MondayMailInfo u;
  u.ServerInfo[server].DBInfo = std::move(dbs);
  u.ServerInfo[server].InactiveReplicationSlots = std::move(inactive);
  return u;
}

TEST(MondaySentences, ColorEscapes) {
  EXPECT_EQ(mmColor("a<b"), "<span style=\"color: #2c9ab7\"><b>a&lt;b</b></span>");
  // The length of 7 is needed because the text holds a NUL byte, at which a plain C string would
  // end. That byte must come out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(mmColor(std::string("x&\"'>\0y", 7)),
            "<span style=\"color: #2c9ab7\"><b>x&amp;&#34;&#39;&gt;\xEF\xBF\xBDy</b></span>");
}

// One database carries a positive figure for each maker, so every sentence can be checked from the
// same facts. Sizes are in bytes and printed in binary units without a trailing zero: 1536 / 1024
// gives "1.5 KiB", 10 << 20 gives "10 MiB" and 2048 gives "2 KiB".
TEST(MondaySentences, EachMaker) {
  MondayMailDBInfo a;
  a.DeadlocksDelta = 3;
  a.DisabledTriggerCount = 2;
  a.ZeroScanIndexes = 4;
  a.SizeDelta = 1536;
  a.BiggestTableName = "public.big";
  a.BiggestTableSize = 10 << 20;
  a.BiggestIndexName = "public.big_pkey";
  a.BiggestIndexSize = 2048;
  auto u = oneServer("pg1", {{"app", a}}, {"s1", "s2"});
  using namespace vantreld::jobs;
  EXPECT_EQ(mmGetInactiveReplSlot(u), "Server " + c("pg1") + " has " + c("2") + " inactive replication slots");
  EXPECT_EQ(mmGetDeadlocks(u), "Database " + c("pg1.app") + " had " + c("3") + " deadlocks");
  EXPECT_EQ(mmGetDisabledTriggerCount(u), "Database " + c("pg1.app") + " has " + c("2") + " disabled triggers");
  EXPECT_EQ(mmGetZeroScanIndexes(u), "Database " + c("pg1.app") + " has " + c("4") + " indexes with no scans");
  EXPECT_EQ(mmGetDBSize(u), "Size of database " + c("pg1.app") + " increased by " + c("1.5 KiB"));
  EXPECT_EQ(mmGetBiggestTable(u), "The biggest table is " + c("pg1.app.public.big") + " with size " + c("10 MiB"));
  EXPECT_EQ(mmGetBiggestIndex(u),
            "The biggest index is " + c("pg1.app.public.big_pkey") + " with size " + c("2 KiB"));

  // Nothing to say: no slots, figures of 0 or below.
  MondayMailDBInfo none;
  none.DeadlocksDelta = -5;  // a counter reset
  none.SizeDelta = -100;
  auto quiet = oneServer("pg1", {{"app", none}});
  // An empty string is how a maker says it has no sentence. A new maker added to the list is
  // covered here at once and has to keep to that.
  for (auto make : kSentenceMakers) EXPECT_EQ(make(quiet), "");
}

// The largest figure over servers and databases wins; of equal ones the
// first met in the maps' order.
TEST(MondaySentences, LargestAndFirstOfEqual) {
  MondayMailDBInfo three, five;
  three.DisabledTriggerCount = 3;
  five.DisabledTriggerCount = 5;
  // "b" is written first, but a std::map is walked in key order, so "a" is met first. "b" with an
  // equal 3 must not replace it.
  auto u = oneServer("pg1", {{"b", three}, {"a", three}});
  EXPECT_EQ(vantreld::jobs::mmGetDisabledTriggerCount(u),
            "Database " + c("pg1.a") + " has " + c("3") + " disabled triggers");
  // 5 beats 3 although pg2 comes after pg1, so the comparison has to span servers and not stop at
  // the first one with a figure.
  u.ServerInfo["pg2"].DBInfo["z"] = five;
  EXPECT_EQ(vantreld::jobs::mmGetDisabledTriggerCount(u),
            "Database " + c("pg2.z") + " has " + c("5") + " disabled triggers");
}

// Runs whole mailings against stored reports. SetUp brings up the database facts, then the mail
// server, then the environment, and last stores the reports of four users, of whom two have enough
// to say for a mail. Tests alter env_, or a copy of it, before calling sendMondayMails.
class MondayMailTest : public testsupport::FactsFixture {
 protected:
  void SetUp() override {
    FactsFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked before going on. The same holds after the mail server's start.
    if (IsSkipped() || HasFailure()) return;
    smtp_.startForTest();
    if (IsSkipped() || HasFailure()) return;
    auto tmpl = std::make_shared<util::TemplateDir>();
    ASSERT_TRUE(tmpl->Load(VANTREL_SOURCE_DIR "/usr/share/vantrel/templates-email").ok());
    env_.extURL = "https://v.example/";
    env_.templates = tmpl;
    env_.storer = storer_;
    const std::string addr = smtp_.address();
    // The settings are fetched through a function, and testTo_ is read when it is called. A test
    // can therefore set testTo_ after SetUp and still have it used. The address is captured by
    // value, as the local variable is gone by then.
    env_.settings = [this, addr] {
      return vantreld::jobs::MondaySettings{util::SMTPConfig{addr, "weekly@example.com", "", ""}, testTo_};
    };
    people();
  }

  // Users built so that each sentence has a source.
  void people() {
    // Slots, deadlocks, triggers and zero-scan indexes: the first three.
    user("full@example.com", "Full");
    // The first function fills the earlier report and the second the later one. Deadlocks go from
    // 12 to 15, a delta of 3, while the size stays at 5000 so that no growth sentence arises.
    week(
        "full@example.com", "pg1",
        [](statora::Model& m) {
          m.Metadata.CollectedDBs = std::vector<std::string>{"app"};
          m.Databases = {dbRow("app", 5000, 12)};
        },
        [](statora::Model& m) {
          m.Metadata.CollectedDBs = std::vector<std::string>{"app"};
          m.Databases = {dbRow("app", 5000, 15)};
          // Only the slot marked false counts as inactive, so the sentence says 1 and not 2.
          m.ReplicationSlots = {slot("old_standby", false), slot("live", true)};
          m.DisabledTriggers = {trigger("app"), trigger("app")};
          // Table and index have size 0, which keeps the "biggest" sentences away. The index has
          // no scans, which makes a fourth sentence that must be cut, since a mail carries three.
          m.Tables = {table("app", "public", "orders", 0)};
          m.Indexes = {index("app", "public", "orders_idx", 0, 0)};
        });
    // Only deadlocks and the biggest table: two sentences, no mail.
    user("two@example.com", "Two");
    // Deadlocks rise by 4 - 1 = 3 and the table has 4096 bytes; the unchanged database size adds
    // nothing. That leaves this user one sentence short.
    week(
        "two@example.com", "pg1",
        [](statora::Model& m) {
          m.Metadata.CollectedDBs = std::vector<std::string>{"app"};
          m.Databases = {dbRow("app", 5000, 1)};
        },
        [](statora::Model& m) {
          m.Metadata.CollectedDBs = std::vector<std::string>{"app"};
          m.Databases = {dbRow("app", 5000, 4)};
          m.Tables = {table("app", "public", "t", 4096)};
        });
    // Growth, biggest table and index, in a database with an awkward name.
    user("sizes@example.com", "Sizes <&>");
    // The size grows by 11536 - 10000 = 1536 bytes, shown as 1.5 KiB, and deadlocks stay at 0. The
    // index has 7 scans, so it counts as the biggest index but not as an unused one. That makes
    // exactly three sentences.
    week(
        "sizes@example.com", "db1",
        [](statora::Model& m) {
          m.Metadata.CollectedDBs = std::vector<std::string>{"a<b"};
          m.Databases = {dbRow("a<b", 10000, 0)};
        },
        [](statora::Model& m) {
          m.Metadata.CollectedDBs = std::vector<std::string>{"a<b"};
          m.Databases = {dbRow("a<b", 11536, 0)};
          m.Tables = {table("a<b", "public", "events", 3 << 20)};
          m.Indexes = {index("a<b", "public", "events_pkey", 7, 1 << 20)};
        });
    // No collected database: DBCount 0, no mail.
    user("nodb@example.com", "NoDB");
    // Database x is listed in the report, but CollectedDBs is left unset, and that is what the
    // database count goes by.
    week("nodb@example.com", "pg1", [](statora::Model& m) {
      m.ReplicationSlots = {slot("a", false)};
      m.Databases = {dbRow("x", 1, 1)};
    });
  }

  testsupport::TestSmtp smtp_;
  std::shared_ptr<testsupport::PointStore> storer_ = std::make_shared<testsupport::PointStore>();
  std::string testTo_;
  vantreld::jobs::MondayEnv env_;
};

// The first sentence of Full's mail; the count of 1 depends on the slots that people() stores.
std::string fullMail() {
  return "Server " + c("pg1") + " has " + c("1") + " inactive replication slots";
}

TEST_F(MondayMailTest, NormalRunMailsEveryoneWithThreeSentences) {
  testsupport::LogCapture log;
  // The window is given in days relative to today, from 7 days ago to yesterday.
  vantreld::jobs::sendMondayMails(*mdb_, env_, -7, -1, false);

  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 2u) << log.text();
  // Keyed by recipient, so the checks do not depend on the order in which the mails went out.
  std::map<std::string, testsupport::ReceivedMail> byRcpt;
  for (const auto& m : mails) {
    // Fatal, because rcptTo[0] is read next.
    ASSERT_EQ(m.rcptTo.size(), 1u);
    byRcpt[m.rcptTo[0]] = m;
    EXPECT_EQ(m.subject, "Vantrel Weekly Account Update");
    EXPECT_EQ(m.mailFrom, "weekly@example.com");
  }
  ASSERT_TRUE(byRcpt.count("full@example.com"));
  ASSERT_TRUE(byRcpt.count("sizes@example.com"));

  const std::string& full = byRcpt["full@example.com"].html;
  EXPECT_NE(full.find("Hi Full,"), std::string::npos) << full;
  EXPECT_NE(full.find("<li>" + fullMail() + "</li>"), std::string::npos) << full;
  EXPECT_NE(full.find("<li>Database " + c("pg1.app") + " had " + c("3") + " deadlocks</li>"), std::string::npos);
  EXPECT_NE(full.find("<li>Database " + c("pg1.app") + " has " + c("2") + " disabled triggers</li>"),
            std::string::npos);
  // The zero-scan sentence comes fourth in order and is dropped by the limit of three.
  EXPECT_EQ(full.find("indexes with no scans"), std::string::npos);
  EXPECT_NE(full.find("<b>1</b> servers for you, with <b>1</b> databases, <b>1</b> schemas, <b>1</b> tables and <b>1</b> indexes"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("href=\"https://v.example/servers\""), std::string::npos);

  const std::string& sizes = byRcpt["sizes@example.com"].html;
  // The user's name goes into HTML and must arrive escaped, as must the database name further
  // down.
  EXPECT_NE(sizes.find("Hi Sizes &lt;&amp;&gt;,"), std::string::npos) << sizes;
  EXPECT_NE(sizes.find("<li>Size of database " + c("db1.a<b") + " increased by " + c("1.5 KiB") + "</li>"),
            std::string::npos)
      << sizes;
  EXPECT_NE(sizes.find(c("db1.a<b.public.events")), std::string::npos);
  // Looks for the escaped name written out by hand, so that this check does not rest on mmColor,
  // which also produced the text expected above.
  EXPECT_NE(sizes.find("db1.a&lt;b.public.events"), std::string::npos);
  EXPECT_NE(sizes.find("The biggest index is " + c("db1.a<b.public.events_pkey") + " with size " + c("1 MiB")),
            std::string::npos);

  auto lines = log.with("monday mails: ");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].rfind("monday mails: sent 2 mails in ", 0), 0u) << lines[0];

  auto pts = storer_->points();
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].Name, "monday_mails");
  // A reference into pts, which is a local variable and so outlives its use here.
  const auto& f = pts[0].Fields.value();
  // std::get throws if the variant holds another type, so this checks the field's type along with
  // its value.
  EXPECT_EQ(std::get<int64_t>(f.at("emails_count")), 2);
  double db = std::get<double>(f.at("db_time_sec")), total = std::get<double>(f.at("total_sec"));
  EXPECT_GT(db, 0.0);
  // The database time is a part of the whole run and cannot exceed it.
  EXPECT_GE(total, db);
}

TEST_F(MondayMailTest, TestRunSendsEverythingToTheTestAddress) {
  testTo_ = "ops@example.com";
  vantreld::jobs::sendMondayMails(*mdb_, env_, -7, -1, true);
  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 2u);
  std::vector<std::string> subjects;
  for (const auto& m : mails) {
    // All mails go to one address, which is why the subject of a test run names the user and the
    // real recipient.
    EXPECT_EQ(m.rcptTo, std::vector<std::string>{"ops@example.com"});
    subjects.push_back(m.subject);
  }
  // Sorted because the order of sending is not part of what is tested.
  std::sort(subjects.begin(), subjects.end());
  // A subject is plain text, so "<&>" stays as it is, unlike in the mail's HTML.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Vantrel Weekly Account Update - Full - full@example.com",
                                                "Vantrel Weekly Account Update - Sizes <&> - sizes@example.com"}));
}

TEST_F(MondayMailTest, TestRunWithoutAddressSendsNothing) {
  testsupport::LogCapture log;
  vantreld::jobs::sendMondayMails(*mdb_, env_, -7, -1, true);
  EXPECT_TRUE(smtp_.mails().empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"monday mails: test run without MondayMailTestTo, no mails sent"});
  // The run stops early enough that no metric point is recorded either.
  EXPECT_TRUE(storer_->points().empty());
}

// A window that ends today finds no report in its last hour (unless the run
// is in the last hour of the day): no facts, no mails.
TEST_F(MondayMailTest, WindowEndingTodaySendsNothing) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_hour runs from 0 to 23, so 23 is the last hour, in which today's reports could fall inside
  // the window.
  if (tm.tm_hour == 23) GTEST_SKIP() << "runs in the last hour of the day";
  testsupport::LogCapture log;
  vantreld::jobs::sendMondayMails(*mdb_, env_, -7, 0, false);
  EXPECT_TRUE(smtp_.mails().empty());
  // A run without mails still ends with its summary line.
  EXPECT_EQ(log.with("monday mails: sent 0 mails in ").size(), 1u) << log.text();
}

TEST_F(MondayMailTest, Failures) {
  {
    testsupport::LogCapture log;
    // A window whose start equals its end is refused. This is the one case here that ends the run
    // outright, with a single log line and no point.
    vantreld::jobs::sendMondayMails(*mdb_, env_, 0, 0, false);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"monday mails: db failed: bad input"});
    EXPECT_TRUE(storer_->points().empty());
  }
  {
    // No template: each user's render fails, the run goes on.
    auto env = env_;
    auto empty = std::make_shared<util::TemplateDir>();
    env.templates = empty;
    testsupport::LogCapture log;
    vantreld::jobs::sendMondayMails(*mdb_, env, -7, -1, false);
    // Two failures, one for each user with three sentences. Users with fewer are passed over
    // before rendering and cause no line.
    EXPECT_EQ(log.with("monday mails: render failed: ").size(), 2u) << log.text();
    EXPECT_EQ(log.with("monday mails: sent 0 mails in ").size(), 1u) << log.text();
  }
  {
    // A refused recipient: its line, the other mail still goes.
    auto env = env_;
    const std::string addr = smtp_.address();
    env.settings = [] {
      // The settings hold for the whole run, and nothing is expected to listen on port 1, so both
      // deliveries fail. Each gets its own line, which shows that the first failure did not end
      // the loop.
      return vantreld::jobs::MondaySettings{util::SMTPConfig{"127.0.0.1:1", "weekly@example.com", "", ""}, ""};
    };
    testsupport::LogCapture log;
    vantreld::jobs::sendMondayMails(*mdb_, env, -7, -1, false);
    EXPECT_EQ(log.with("monday mails: email failed: ").size(), 2u) << log.text();
    EXPECT_EQ(log.with("monday mails: sent 0 mails in ").size(), 1u) << log.text();
  }
  EXPECT_TRUE(smtp_.mails().empty());
  // The refused window recorded nothing; the render block and the delivery block recorded one
  // point each. Index 1 is therefore the delivery block, where a mail that failed must not be
  // counted.
  ASSERT_EQ(storer_->points().size(), 2u);
  EXPECT_EQ(std::get<int64_t>(storer_->points()[1].Fields->at("emails_count")), 0);
}

// The point reaches a real InfluxDB.
TEST_F(MondayMailTest, MetricPointAtInfluxDB) {
  auto srv = testsupport::InfluxServer::fromEnv();
  if (!srv.ok()) GTEST_SKIP() << "no InfluxDB server (scripts/test starts one)";
  // A name of its own keeps points from other runs out of the count of rows below.
  const std::string dbname = testsupport::uniqueName("vt_monday");
  // value() falls back to "" when the reply has no error member, so an empty string means the
  // database was created.
  ASSERT_EQ(srv.query("", "CREATE DATABASE " + testsupport::quoteIdent(dbname))["results"][0].value("error", ""), "");
  auto influx = std::make_shared<util::metrics::InfluxDB>();
  ASSERT_TRUE(influx->Connect(util::metrics::InfluxDBConfig{srv.http, "", "", dbname, true}).ok());
  env_.storer = influx;
  vantreld::jobs::sendMondayMails(*mdb_, env_, -7, -1, false);
  // Closed before the query, so the row must have been written by then.
  influx->Close();
  auto rows = srv.rows(dbname, "SELECT * FROM monday_mails");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("emails_count").get<int64_t>(), 2);
  EXPECT_GT(rows[0].at("db_time_sec").get<double>(), 0.0);
  EXPECT_GE(rows[0].at("total_sec").get<double>(), rows[0].at("db_time_sec").get<double>());
}

}  // namespace
