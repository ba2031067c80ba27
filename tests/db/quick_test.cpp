/*
 * Checks the quick view storage of MainDB against a real PostgreSQL database: a report is
 * inserted, read back by slug, deleted with its code, and reaped once it has expired. The tests
 * call the methods through the fixture's mdb_ and then look at the quick table with plain SQL,
 * which also serves to expire or damage rows. Where a LogCapture is set up before a call, the log
 * lines are part of the test, including the masking of reports and codes.
 */
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/maindb.h"

namespace {

using testsupport::LogCapture;

// Uses EXPECT because gtest's ASSERT macros can only return from void functions; if the file does
// not decode, the caller still gets a model and its test is marked as failed.
statora::Model sampleReport() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/report.json");
  std::stringstream ss;
  ss << in.rdbuf();
  statora::Model m;
  util::Error err = statora::Decode(ss.str(), m);
  EXPECT_TRUE(err.ok()) << err.message();
  return m;
}

class QuickTest : public testsupport::MainDBTest {};

TEST_F(QuickTest, InsertThenGetGivesTheReportFor24Hours) {
  statora::Model report = sampleReport();
  auto before = std::chrono::system_clock::now();
  auto keys = mdb_->QuickInsert(&report);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(keys->Slug.size(), 22u);
  EXPECT_EQ(keys->Code.size(), 5u);
  EXPECT_EQ(keys->Code.find_first_not_of("0123456789"), std::string::npos);

  auto qv = mdb_->QuickGet(keys->Slug);
  ASSERT_TRUE(qv.ok()) << qv.error().message();
  EXPECT_EQ(qv->Report, report);
  using std::chrono::hours;
  using std::chrono::microseconds;
  // PostgreSQL keeps timestamps to the microsecond, so a stored time can lie a fraction below
  // before + 24h on a finer clock; the lower bound is rounded down to allow for that.
  EXPECT_GE(qv->ValidUntil, std::chrono::floor<microseconds>(before + hours(24)));
  EXPECT_LE(qv->ValidUntil, after + hours(24));
  EXPECT_EQ(sqlValue("SELECT code FROM quick WHERE slug='" + keys->Slug + "'"), keys->Code);

  // Two quick views never share a slug.
  auto other = mdb_->QuickInsert(&report);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Slug, keys->Slug);
}

TEST_F(QuickTest, InsertWithoutReportStoresNothing) {
  LogCapture log;
  auto keys = mdb_->QuickInsert(nullptr);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(), "no data to insert");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"QuickInsert: no data"});
  EXPECT_EQ(sqlCount("quick"), 0);
}

TEST_F(QuickTest, MissingAndExpiredGiveNoRows) {
  statora::Model report = sampleReport();
  auto keys = mdb_->QuickInsert(&report);
  ASSERT_TRUE(keys.ok());
  sql("UPDATE quick SET valid_until = now() - interval '1 second'");

  // An unknown slug and an expired one must look the same to the caller: same error, and the same
  // log line apart from the slug.
  for (const std::string& slug : {std::string("never-stored-slug"), keys->Slug}) {
    LogCapture log;
    auto qv = mdb_->QuickGet(slug);
    ASSERT_FALSE(qv.ok());
    EXPECT_TRUE(qv.error().is(db::ErrNoRows)) << qv.error().message();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"db.MainDQL.quickGet: query row failed: slug=" + slug +
                                                       " err=no rows in result set"});
  }
  // An expired quick view cannot be deleted with its code either, and the
  // reaper removes it.
  auto bad = mdb_->QuickDelete(keys->Slug, keys->Code);
  // The result has two layers: ok() says the database call worked, and the value true says that
  // the slug and code were refused.
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(*bad);
  auto n = mdb_->QuickReap();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(sqlCount("quick"), 0);
}

TEST_F(QuickTest, ValidUntilEqualToNowIsStillValid) {
  // Inside one transaction now() stays put: a row valid until exactly now()
  // is found and deletable, and not yet reaped.
  util::Error err = mdb_->dal().Update([&](db::Tx& tx) -> util::Error {
    if (auto e = tx.Exec("INSERT INTO quick (slug, data, valid_until, code) VALUES "
                         "('edge', '{}', now(), '12345')"); !e.ok())
      return e;
    // The named statements run directly on tx because QuickGet and its siblings take no
    // transaction, and now() would have moved on in another one.
    auto got = mdb_->dql().queryRow<std::string, db::TimePoint>(tx, testsupport::statement("quickGet"), {"edge"});
    EXPECT_TRUE(got.ok()) << got.error().message();
    auto reaped = mdb_->dql().execRowsAffected(tx, testsupport::statement("quickReap"), {});
    EXPECT_TRUE(reaped.ok());
    EXPECT_EQ(reaped.ok() ? *reaped : -1, 0);
    return mdb_->dql().execOne(tx, testsupport::statement("quickDelete"), {"edge", "12345"});
  });
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(QuickTest, DeleteNeedsTheRightCodeOnce) {
  statora::Model report = sampleReport();
  auto keys = mdb_->QuickInsert(&report);
  ASSERT_TRUE(keys.ok());
  // A fixed wrong code could by chance equal the real one: for a code of 00000 this takes 11111,
  // otherwise 00000.
  std::string wrong = keys->Code == "00000" ? "11111" : "00000";

  LogCapture log;
  auto bad = mdb_->QuickDelete(keys->Slug, wrong);
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(*bad);
  EXPECT_EQ(sqlCount("quick"), 1);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  // The statement layer and QuickDelete each write a line; both show the slug but replace the code
  // with asterisks.
  EXPECT_EQ(lines[0], "db.MainDQL.quickDelete: got 0 rows, expected 1: slug=" + keys->Slug + " code=******** ");
  EXPECT_EQ(lines[1], "QuickDelete: bad code / expired slug / unknown slug: slug=[" + keys->Slug +
                          "], code=[********]");

  bad = mdb_->QuickDelete(keys->Slug, keys->Code);
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(*bad);
  EXPECT_EQ(sqlCount("quick"), 0);

  bad = mdb_->QuickDelete(keys->Slug, keys->Code);
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(*bad);
  // The codes never appear in the log.
  EXPECT_EQ(log.text().find(keys->Code), std::string::npos);
  EXPECT_EQ(log.text().find(wrong), std::string::npos);
}

TEST_F(QuickTest, ReapRemovesOnlyExpiredRows) {
  auto n = mdb_->QuickReap();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  statora::Model report = sampleReport();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(mdb_->QuickInsert(&report).ok());
  sql("UPDATE quick SET valid_until = now() - interval '1 hour' WHERE id IN (SELECT id FROM quick LIMIT 2)");
  n = mdb_->QuickReap();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(sqlCount("quick"), 1);
}

// PostgreSQL writes large floats back as plain digits (2e19 as
// 20000000000000000000); the stored report still reads back.
TEST_F(QuickTest, StoredFloatsReadBack) {
  // The values sit where number handling tends to change: 2^63 and 2^64 just exceed the signed and
  // unsigned 64-bit ranges, 1e21 is paired with a value just below it, and the last two are the
  // largest finite and the smallest positive double.
  const double values[] = {9223372036854775808.0, 18446744073709551616.0, 2e19, -2e19, 1e20,
                           9.999999999999999e20, 1e21, 1.7976931348623157e308, 5e-324};
  for (double v : values) {
    statora::Model report;
    report.NotificationQueueUsage = v;
    report.BGWriter.CheckpointWriteTime = -v;
    auto keys = mdb_->QuickInsert(&report);
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    auto qv = mdb_->QuickGet(keys->Slug);
    ASSERT_TRUE(qv.ok()) << v << ": " << qv.error().message();
    EXPECT_EQ(qv->Report.NotificationQueueUsage, v);
    EXPECT_EQ(qv->Report.BGWriter.CheckpointWriteTime, -v);
  }
  // A float stored as 2e19 comes back as digits.
  statora::Model report;
  // The loop's rows are still in the table and the UPDATE below rewrites them all, which does not
  // matter here because only this slug is read.
  auto keys = mdb_->QuickInsert(&report);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  sql("UPDATE quick SET data = '{\"notification_queue_usage\": 2e19, \"wal_count\": 1}'");
  EXPECT_EQ(sqlValue("SELECT data->>'notification_queue_usage' FROM quick WHERE slug = '" + keys->Slug + "'"),
            "20000000000000000000");
  auto qv = mdb_->QuickGet(keys->Slug);
  ASSERT_TRUE(qv.ok()) << qv.error().message();
  EXPECT_EQ(qv->Report.NotificationQueueUsage, 2e19);
  EXPECT_EQ(qv->Report.WALCount, 1);
}

// Strings with NUL, which jsonb refuses, are stored with U+FFFD in its place.
TEST_F(QuickTest, ReportWithNulIsStored) {
  statora::Model report;
  ASSERT_TRUE(statora::Decode(std::string(R"({"system_identifier":"a\u0000b","backends":[{"query":"\u0000"}]})"),
                               report).ok());
  auto keys = mdb_->QuickInsert(&report);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  auto qv = mdb_->QuickGet(keys->Slug);
  ASSERT_TRUE(qv.ok()) << qv.error().message();
  // The literal is split because a hex escape takes every hex digit that follows it, and b is one.
  EXPECT_EQ(qv->Report.SystemIdentifier, "a\xef\xbf\xbd" "b");
  ASSERT_EQ(qv->Report.Backends.size(), 1u);
  EXPECT_EQ(qv->Report.Backends[0].Query, "\xef\xbf\xbd");
}

TEST_F(QuickTest, StoredReportThatDoesNotDecodeIsAnError) {
  statora::Model report = sampleReport();
  auto keys = mdb_->QuickInsert(&report);
  ASSERT_TRUE(keys.ok());
  // This is valid JSON, so the column accepts it, but meta is a number, which the model does not
  // take there.
  sql("UPDATE quick SET data = '{\"meta\": 5}'");
  LogCapture log;
  auto qv = mdb_->QuickGet(keys->Slug);
  ASSERT_FALSE(qv.ok());
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the decoder's own wording after it is left open.
  EXPECT_EQ(lines[0].rfind("QuickGet: bad json: slug=" + keys->Slug + ": ", 0), 0u) << lines[0];
}

TEST_F(QuickTest, FailedInsertLogsNeitherReportNorCode) {
  // Generated codes are five digits and can never be 'x', so this constraint makes every insert
  // fail with 23514, PostgreSQL's check violation.
  sql("ALTER TABLE quick ADD CONSTRAINT refuse CHECK (code = 'x')");
  statora::Model report = sampleReport();
  LogCapture log;
  auto keys = mdb_->QuickInsert(&report);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().code(), "23514");
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("db.MainDQL.quickInsert: exec failed: data=******** slug=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" code=******** err=ERROR: new row for relation \"quick\" violates check constraint"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(sqlCount("quick"), 0);
}

}  // namespace
