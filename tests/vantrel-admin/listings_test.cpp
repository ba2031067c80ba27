// quick list and servers list, printed by the built tool.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/pg.h"
#include "vantrel-admin/admin.h"

namespace {

using admintest::run;

// Prepares a database with the schema and a root directory configured for it, so that a test only
// adds rows and runs the tool.
class AdminListings : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Without a database there is nothing to configure, and the base class's skip does not end
    // this function.
    if (dsn_.empty()) return;
    if (std::filesystem::exists("/etc/vantrel/vantrel.cfg"))
      GTEST_SKIP() << "/etc/vantrel/vantrel.cfg exists on this machine";
    admintest::installSchema(dsn_);
    admintest::configure(root_, dsn_);
  }
  // A failing ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  void sql(const std::string& text) { ASSERT_EQ(testsupport::exec_sql(dsn_, text), ""); }
  vtproc::Root root_;
};

TEST_F(AdminListings, QuickListTimeZonesAndLimits) {
  // The rows get ids 1 and 2 in this order, and the listing shows the higher id first. Size is the
  // length of the JSON text: {"a": 1} has 8 characters and {"server": "db1"} has 17. The first
  // date has passed and the second has not, so only live-view gets a Y.
  sql("INSERT INTO quick (slug, data, valid_until, code) VALUES "
      "('old-view', '{\"a\": 1}', '2019-03-05 14:03:09+00', 'c0de1'), "
      "('live-view', '{\"server\": \"db1\"}', '2099-07-01 00:00:00+00', 'longer-code-2')");
  // Each column is as wide as its longest cell plus a space on both sides: live-view has 9
  // characters, hence 11 dashes.
  const std::string rule = "+----+-----------+------+--------------------------+--------+---------------+\n";
  const std::string head = "| ID |      Slug | Size |              Valid Until | Valid? |          Code |\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Midnight UTC on 1 July becomes 05:30 in Kolkata, but 19:00 on 30 June in Chicago, where
  // daylight time is five hours behind, so the date changes as well. A limit of 1 keeps the row
  // with the highest id. A limit of 0 leaves no rows, so the columns shrink to their headings and
  // no closing rule follows. The zone option works before and after the command.
  const std::vector<Case> cases{
      {{"--tz", "UTC", "quick", "list"},
       rule + head + rule +
           "|  2 | live-view |   17 | 2099-Jul-01 00:00:00 UTC |      Y | longer-code-2 |\n"
           "|  1 |  old-view |    8 | 2019-Mar-05 14:03:09 UTC |        |         c0de1 |\n" +
           rule},
      {{"--tz", "Asia/Kolkata", "quick", "list"},
       rule + head + rule +
           "|  2 | live-view |   17 | 2099-Jul-01 05:30:00 IST |      Y | longer-code-2 |\n"
           "|  1 |  old-view |    8 | 2019-Mar-05 19:33:09 IST |        |         c0de1 |\n" +
           rule},
      {{"--tz", "America/Chicago", "quick", "list", "-l", "1"},
       rule + head + rule +
           "|  2 | live-view |   17 | 2099-Jun-30 19:00:00 CDT |      Y | longer-code-2 |\n" + rule},
      {{"quick", "list", "--limit", "1", "--tz", "UTC"},
       rule + head + rule +
           "|  2 | live-view |   17 | 2099-Jul-01 00:00:00 UTC |      Y | longer-code-2 |\n" + rule},
      {{"--tz", "UTC", "quick", "list", "--limit", "0"},
       "+----+------+------+-------------+--------+------+\n"
       "| ID | Slug | Size | Valid Until | Valid? | Code |\n"
       "+----+------+------+-------------+--------+------+\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = run(root_, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(AdminListings, ServersListWithOwnersAndMissingReportTimes) {
  // The empty table has no closing rule either, but its total is still printed.
  auto empty = run(root_, {"servers", "list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "+----+------+---------+-------------+------------+-----------+\n"
            "| ID | Name | Created | Last Report | User Email | User Name |\n"
            "+----+------+---------+-------------+------------+-----------+\n"
            "\nTotal: 0\n\n");
  // With nothing to print no date is formatted, so a bad zone goes unnoticed.
  EXPECT_EQ(run(root_, {"--tz", "Nowhere/Atlantis", "servers", "list"}).status, 0);

  // The owner comes first, so that user 7 exists when the servers refer to it.
  sql("INSERT INTO users (id, name, company, email, password, apikey) VALUES "
      "(7, 'Ann Operator', 'Acme', 'ann@example.com', 'x', 'key-ann')");
  sql("INSERT INTO servers (id, name, user_id, created) VALUES "
      "(3, 'pg-main', 7, '2020-01-02 03:04:05+00'), (12, 'replica', 7, '2021-11-30 23:59:59+00')");
  // Only pg-main gets a report time. The replica has none, and its cell must stay blank instead of
  // showing some zero date.
  sql("UPDATE servers SET last_report = '2022-06-15 12:00:00+00' WHERE id = 3");
  auto r = run(root_, {"--tz", "UTC", "servers", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The replica with id 12 comes before pg-main with id 3, though it was inserted second.
  EXPECT_EQ(r.out,
            "+----+---------+--------------------------+--------------------------+-----------------+--------------+\n"
            "| ID |    Name |                  Created |              Last Report |      User Email |    User Name |\n"
            "+----+---------+--------------------------+--------------------------+-----------------+--------------+\n"
            "| 12 | replica | 2021-Nov-30 23:59:59 UTC |                          | ann@example.com | Ann Operator |\n"
            "|  3 | pg-main | 2020-Jan-02 03:04:05 UTC | 2022-Jun-15 12:00:00 UTC | ann@example.com | Ann Operator |\n"
            "+----+---------+--------------------------+--------------------------+-----------------+--------------+\n"
            "\nTotal: 2\n\n");

  // The zone that passed on the empty table fails now that there are dates to format. Standard
  // output stays empty, so no half-printed table comes before the error.
  auto bad = run(root_, {"--tz", "Nowhere/Atlantis", "servers", "list"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("vantrel-admin: ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("Nowhere/Atlantis"), std::string::npos) << bad.err;
}

}  // namespace
