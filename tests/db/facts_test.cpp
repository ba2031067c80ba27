// Account-statistics facts over stored reports.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/facts.h"
#include "db/maindb.h"
#include "support/facts.h"
#include "support/logcap.h"
#include "support/maindb.h"

namespace {

using testsupport::FactsFixture;

// The tests store users and servers with the fixture's helpers and then check what
// GetMondayMailInfo returns. Its two arguments are days counted from today, so -7, -1 is a window
// that ends yesterday.
class FactsTest : public FactsFixture {};

TEST_F(FactsTest, BadWindows) {
  struct Case {
    int from, to;
  } cases[] = {{0, 0}, {-1, -1}, {-1, -3}, {1, 2}, {-7, 1}, {0, -7}};
  // Each pair breaks the rule from < to <= 0: an empty window such as -1, -1, a reversed one such
  // as -1, -3, or one that ends after today, such as -7, 1.
  for (const auto& c : cases) {
    auto r = mdb_->GetMondayMailInfo(c.from, c.to);
    ASSERT_FALSE(r.ok()) << c.from << " " << c.to;
    EXPECT_EQ(r.error().message(), "bad input") << c.from << " " << c.to;
  }
}

// Who is taken: weekly update on, signed up (type 1), a report within the
// last day, with a reference series.
TEST_F(FactsTest, OnlyUsersWhoWantTheMailWithRecentServers) {
  user("good@example.com", "Good");
  auto off = user("off@example.com", "Off");
  auto invited = user("inv@example.com", "Invited");
  auto stale = user("stale@example.com", "Stale");
  // Each of the three other users fails exactly one condition, so a condition that was not applied
  // would show up as an extra user.
  sql("UPDATE users SET weekly_update = false WHERE id = " + std::to_string(off));
  sql("UPDATE users SET account_type = 2 WHERE id = " + std::to_string(invited));
  for (auto [key, name] : {std::pair{"good@example.com", "pg1"}, {"off@example.com", "pg1"},
                           {"inv@example.com", "pg1"}, {"stale@example.com", "pg1"}})
    week(key, name, db("app"));
  // An hour past the one-day limit. It has to follow the loop above, which creates the server row
  // it changes.
  sql("UPDATE servers SET last_report = now() - '25 hours'::interval WHERE user_id = " + std::to_string(stale));

  auto r = mdb_->GetMondayMailInfo(-7, -1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].UserEmail, "good@example.com");
  EXPECT_EQ((*r)[0].UserName, "Good");
}

// A server without a report in the window's first hour is left out; the
// user's counts cover only the other. A user left with none is dropped.
TEST_F(FactsTest, ServersWithoutBothWindowReportsAreLeftOut) {
  user("a@example.com", "A");
  user("b@example.com", "B");
  week("a@example.com", "full", db("app"));
  late("a@example.com", "late", db("app"));
  late("b@example.com", "late", db("app"));

  auto r = mdb_->GetMondayMailInfo(-7, -1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // B has only the late server, so B must be missing altogether and not appear with zero counts.
  ASSERT_EQ(r->size(), 1u);
  const auto& u = (*r)[0];
  EXPECT_EQ(u.UserEmail, "a@example.com");
  ASSERT_EQ(u.ServerInfo.size(), 1u);
  EXPECT_TRUE(u.ServerInfo.count("full"));
  EXPECT_EQ(u.DBCount, 1);
}

// Counts cover collected databases only; schemas are counted once.
TEST_F(FactsTest, CountsAndPerDatabaseFacts) {
  user("a@example.com", "A");
  auto last = [](statora::Model& m) {
    // Database c is not collected, so its tables, its index and its trigger below must not enter
    // any count.
    m.Metadata.CollectedDBs = std::vector<std::string>{"a", "b"};
    m.Databases = {dbRow("a", 5000, 15), dbRow("b", 100, 0), dbRow("c", 1, 0)};
    m.Tables = {table("a", "public", "t1", 10 << 20), table("a", "s1", "t2", 10 << 20),
                table("a", "public", "t3", 5), table("b", "public", "u1", 7), table("b", "public", "u2", 0),
                table("c", "x", "v1", 1), table("c", "y", "v2", 1), table("c", "z", "v3", 1), table("c", "w", "v4", 1)};
    // The numbers are scans and size. i1 and i3 were never scanned, and i2 and i3 tie for the
    // largest size, where the first one listed wins.
    m.Indexes = {index("a", "public", "i1", 0, 4096), index("a", "public", "i2", 3, 8192),
                 index("a", "public", "i3", 0, 8192), index("b", "public", "j1", 5, 0), index("c", "x", "k", 0, 9)};
    m.DisabledTriggers = {trigger("a"), trigger("a"), trigger("c")};
    m.ReplicationSlots = {slot("s_on", true), slot("s_off1", false), slot("s_off2", false)};
  };
  auto first = [](statora::Model& m) {
    m.Metadata.CollectedDBs = std::vector<std::string>{"a"};
    m.Databases = {dbRow("a", 3000, 12)};  // b was added during the window
  };
  week("a@example.com", "pg1", first, last);

  auto r = mdb_->GetMondayMailInfo(-7, -1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& u = (*r)[0];
  // The databases are a and b. Tables are 3 + 2 = 5 and indexes 3 + 1 = 4. Schemas are public and
  // s1, with public counted once although both databases have it.
  EXPECT_EQ(u.DBCount, 2);
  EXPECT_EQ(u.TableCount, 5);
  EXPECT_EQ(u.IndexCount, 4);
  EXPECT_EQ(u.SchemaCount, 2);
  const auto& s = u.ServerInfo.at("pg1");
  // Only slots that are not active are listed, so s_on is missing.
  EXPECT_EQ(s.InactiveReplicationSlots, (std::vector<std::string>{"s_off1", "s_off2"}));
  ASSERT_EQ(s.DBInfo.size(), 2u);
  const auto& a = s.DBInfo.at("a");
  // Deltas are the last report minus the first: 15 - 12 = 3 deadlocks and 5000 - 3000 = 2000 for
  // the size.
  EXPECT_EQ(a.DeadlocksDelta, 3);
  EXPECT_EQ(a.SizeDelta, 2000);
  // The list holds three triggers, but the third belongs to c.
  EXPECT_EQ(a.DisabledTriggerCount, 2);
  EXPECT_EQ(a.ZeroScanIndexes, 2);
  EXPECT_EQ(a.BiggestTableName, "public.t1");  // the first of two of equal size
  EXPECT_EQ(a.BiggestTableSize, 10 << 20);
  EXPECT_EQ(a.BiggestIndexName, "public.i2");
  EXPECT_EQ(a.BiggestIndexSize, 8192);
  const auto& b = s.DBInfo.at("b");
  EXPECT_EQ(b.DeadlocksDelta, 0);
  EXPECT_EQ(b.SizeDelta, 0);  // no sample at the window's start
  EXPECT_EQ(b.BiggestIndexName, "");  // its only index has size 0
  EXPECT_EQ(b.BiggestIndexSize, 0);
  EXPECT_EQ(b.BiggestTableName, "public.u1");
  EXPECT_EQ(b.ZeroScanIndexes, 0);
}

TEST_F(FactsTest, CounterResetGivesANegativeDelta) {
  user("a@example.com", "A");
  week(
      "a@example.com", "pg1",
      [](statora::Model& m) {
        m.Metadata.CollectedDBs = std::vector<std::string>{"app"};
        m.Databases = {dbRow("app", 9000, 40)};
      },
      [](statora::Model& m) {
        m.Metadata.CollectedDBs = std::vector<std::string>{"app"};
        m.Databases = {dbRow("app", 1000, 2)};
      });
  auto r = mdb_->GetMondayMailInfo(-7, -1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& d = (*r)[0].ServerInfo.at("pg1").DBInfo.at("app");
  // 2 - 40 = -38 and 1000 - 9000 = -8000. The differences are passed on as they are, not cut off
  // at zero.
  EXPECT_EQ(d.DeadlocksDelta, -38);
  EXPECT_EQ(d.SizeDelta, -8000);
}

// A window that ends today ends at 23:59:59 today: outside the last hour of
// the day no report lies within the hour before its end.
TEST_F(FactsTest, WindowEndingTodayIsEmptyBeforeTheLastHour) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // From 23:00 on, a report made just now can lie within the window's last hour, and the empty
  // result expected below would no longer hold.
  if (tm.tm_hour == 23) GTEST_SKIP() << "runs in the last hour of the day";
  user("a@example.com", "A");
  week("a@example.com", "pg1", db("app"));
  auto r = mdb_->GetMondayMailInfo(-7, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
  // The same data with a window ending yesterday gives the user, so the empty result above is due
  // to the window and not to the reports.
  auto r2 = mdb_->GetMondayMailInfo(-7, -1);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->size(), 1u);
}

TEST_F(FactsTest, UndecodableReportLeavesTheServerOut) {
  user("a@example.com", "A");
  week("a@example.com", "good", db("app"));
  week("a@example.com", "bad", db("app"));
  // Valid JSON, but with a number where the metadata object belongs, so it is the decoding into a
  // report that fails.
  sql("UPDATE servers SET report = '{\"meta\": 5}' WHERE name = 'bad'");
  testsupport::LogCapture log;
  auto r = mdb_->GetMondayMailInfo(-7, -1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ServerInfo.size(), 1u);
  EXPECT_TRUE((*r)[0].ServerInfo.count("good"));
  // The failure is logged once and costs only that server, while the call as a whole succeeds.
  EXPECT_EQ(log.with("getLastReportOfServer: json: ").size(), 1u) << log.text();
}

}  // namespace
