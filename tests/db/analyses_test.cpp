/*
 * Runs the analysis queries of the main database against rows the tests write themselves: report
 * times near a window's edges, metric values at two times, per-statement differences, one-day
 * diagnostics and one-week top-k lists. The base fixture adds a user and a server. Derived
 * fixtures add a stored report and samples, and their setup must follow the base's because it
 * needs the server's id. A report time exists once a sample of the reference series is written,
 * while the report's content is stored separately through setReport. Many cases therefore need
 * both, and some leave one out on purpose to reach the error or empty result.
 */
#include <chrono>
#include <map>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "api/codes/metrics.h"
#include "db/maindb.h"
#include "statora/model.h"
#include "support/logcap.h"
#include "support/report_gen.h"
#include "support/maindb.h"

namespace {

using db::TimePoint;
using std::chrono::seconds;
constexpr auto* stmt = &testsupport::reportStatement;

constexpr int64_t kT = 1718281500;  // 2024-06-13 12:25:00 UTC

// Takes whole seconds since the epoch, the unit in which the tests write their samples.
TimePoint tp(int64_t unix) { return TimePoint(seconds(unix)); }

// A user with one server whose samples the tests write directly.
class AnalysesTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    // A skip or a fatal assertion in the base setup ends only that function, so it has to be
    // checked here before uid_ is used.
    if (IsSkipped() || HasFailure()) return;
    sid_ = addServer(uid_, "srv");
    ASSERT_GT(sid_, 0);
  }

  // A stored report time: one sample of the reference series.
  int64_t reportAt(int64_t sid, int64_t at) {
    // The id returned is that of the series, not of the sample, so a caller writing several
    // reports for one server can keep the last id it got.
    sample(sid, "", 1, at, 1);
    return series(sid, "", 1);
  }

  // A second user who received a share of sid_ under the id "share1".
  int64_t addReceiver(bool verified) {
    // The share is tied to the email address, not to the user id, and is inserted whether or not
    // the address is verified, so verification is the one difference between the two variants. The
    // share id is fixed, so a caller must delete the old share and user before calling again.
    int64_t uid = addUser("r@example.com");
    if (verified) sql("UPDATE users SET email_verified_at = now() WHERE id = " + std::to_string(uid));
    sql("INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('share1', " + std::to_string(sid_) +
        ", 'r@example.com')");
    return uid;
  }

  int64_t sid_ = 0;
};

// The start accepts reports from `from` up to 3600 seconds later and takes the earliest; the end
// accepts those from 3600 seconds before `to` up to `to` and takes the latest. Both limits are
// inclusive: a report at from + 3600 is found, one at from + 3601 or from - 1 is not.
TEST_F(AnalysesTest, TimestampsToleranceOfOneHourAtBothEdges) {
  const int64_t from = kT, to = kT + 86400;
  struct Case {
    const char* name;
    std::vector<int64_t> reports;
    int64_t first, last;  // 0: that edge's error
  } cases[] = {
      {"earliest and latest of each edge's hour", {from + 10, from + 20, to - 20, to - 10}, from + 10, to - 10},
      {"exactly one hour inside", {from + 3600, to - 3600}, from + 3600, to - 3600},
      {"one second beyond the hour at the start", {from + 3601, to}, 0, 0},
      {"one second beyond the hour at the end", {from, to - 3601}, from, 0},
      {"before the window", {from - 1, to}, 0, 0},
      {"after the window", {from, to + 1}, from, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so reports left from the previous case could satisfy an edge
    // that is meant to fail. The series go too, which is why rs is read anew for each case.
    sql("TRUNCATE timeseries, series");
    int64_t rs = 0;
    for (int64_t at : c.reports) rs = reportAt(sid_, at);
    auto r = mdb_->getTimestamps(rs, tp(from), tp(to));
    // This test comes first because a failure at the start has both expected values at 0, and the
    // start's error is the one reported.
    if (c.first == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "no notBefore time 2024-06-13 12:25:00 UTC for series " + std::to_string(rs));
    } else if (c.last == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "no notAfter time 2024-06-14 12:25:00 UTC for series " + std::to_string(rs));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(db::UnixSeconds(r->first), c.first);
      EXPECT_EQ(db::UnixSeconds(r->second), c.last);
    }
  }
}

TEST_F(AnalysesTest, TimestampsMayCrossInANarrowWindow) {
  // Both edges see the same two reports: the first is the earlier one, the
  // last the later; with a window shorter than the spread they cross.
  int64_t rs = reportAt(sid_, kT);
  reportAt(sid_, kT + 1800);
  // The start lies after the end here. It searches kT + 1000 to kT + 4600 and finds kT + 1800; the
  // end searches kT - 2700 to kT + 900 and finds kT. The call still succeeds, so callers can't
  // assume that first is at or before second.
  auto r = mdb_->getTimestamps(rs, tp(kT + 1000), tp(kT + 900));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(db::UnixSeconds(r->first), kT + 1800);
  EXPECT_EQ(db::UnixSeconds(r->second), kT);
}

TEST_F(AnalysesTest, MetricValuesAtTwoTimes) {
  int64_t other = addServer(uid_, "other");
  sample(sid_, "db.public.t", 47, kT, 100);
  sample(sid_, "db.public.t", 47, kT + 60, 250);
  // Metric 39 has a sample at the later time alone, so asking for it at kT must miss even though
  // metric 47 has a value there.
  sample(sid_, "db.public.t", 39, kT + 60, 7);
  // Another server's sample under the same qualifier and metric, at a time sid_ has none. A lookup
  // that ignored the server would return 999 for the last case below.
  sample(other, "db.public.t", 47, kT + 120, 999);

  auto ok = mdb_->getMetricValuesAt(tp(kT), tp(kT + 60), sid_, "db.public.t", 47);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->first, 100);
  EXPECT_EQ(ok->second, 250);

  struct Case {
    const char* name;
    int64_t t1, t2;
    std::string qualifier;
    int metric;
  } missing[] = {
      {"no sample at the first time", kT - 60, kT + 60, "db.public.t", 47},
      {"no sample at the second time", kT, kT + 30, "db.public.t", 47},
      {"no such series", kT, kT + 60, "db.public.u", 47},
      {"another metric of the table", kT, kT + 60, "db.public.t", 39},
      {"a sample of another server only", kT, kT + 120, "db.public.t", 47},
  };
  // One missing value is enough to fail the pair: there is no partial result, and the error is of
  // the no-rows kind rather than a zero value.
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    auto r = mdb_->getMetricValuesAt(tp(c.t1), tp(c.t2), sid_, c.qualifier, c.metric);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(db::ErrNoRows)) << r.error().message();
  }
}

// The samples sit in weekly partitions: values on either side of a week's
// edge, and of the edge between the years' last and first weeks, are each
// found at their own time.
TEST_F(AnalysesTest, MetricValuesAtWeekEdges) {
  const int64_t edges[] = {
      1609113599,  // 2020-12-27 23:59:59, Sunday of week 52
      1609113600,  // 2020-12-28 00:00:00, Monday of week 53
      1609718399,  // 2021-01-03 23:59:59, Sunday of week 53
      1609718400,  // 2021-01-04 00:00:00, Monday of week 1
      1609718401,
  };
  // The values 1 to 5 are all different, so a sample taken from a neighbouring second or partition
  // shows up as a wrong number.
  for (size_t i = 0; i < std::size(edges); i++) sample(sid_, "q", 47, edges[i], double(i + 1));
  // All 25 ordered pairs are tried, including equal times and a first time later than the second,
  // so the two lookups must not depend on their order.
  for (size_t i = 0; i < std::size(edges); i++) {
    for (size_t j = 0; j < std::size(edges); j++) {
      SCOPED_TRACE(testing::Message() << edges[i] << " " << edges[j]);
      auto r = mdb_->getMetricValuesAt(tp(edges[i]), tp(edges[j]), sid_, "q", 47);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->first, double(i + 1));
      EXPECT_EQ(r->second, double(j + 1));
    }
  }
  // A second off either way finds nothing.
  for (int64_t t : {int64_t{1609113598}, int64_t{1609718402}}) {
    // The second time has a sample, so the miss can come only from t, which lies one second before
    // the first edge or one after the last.
    auto r = mdb_->getMetricValuesAt(tp(t), tp(edges[0]), sid_, "q", 47);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(db::ErrNoRows));
  }
}

class TimeRangeStmtsTest : public AnalysesTest {
 protected:
  // Writes a report with five statements and samples at its two report times. The statements of
  // alice and erin share database and id, so both read the samples of a_b/1.
  void SetUp() override {
    AnalysesTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    statora::Model m;
    // The name axb is there because an underscore in a LIKE pattern matches any single character:
    // a pattern built from a_b also matches axb, and dave's statement must still stay out of the
    // result.
    m.Statements = {stmt("a_b", 1, "alice", "select 1"), stmt("a_b", 2, "bob", "select 2"),
                    stmt("a_b", 3, "carol", "select 3"), stmt("axb", 1, "dave", "select x"),
                    stmt("a_b", 1, "erin", "select 1 again")};
    setReport(sid_, m);
    reportAt(sid_, kFrom);
    reportAt(sid_, kTo);
    // (calls, total time, rows) of each statement at both times.
    struct S {
      std::string q;
      int64_t at;
      double calls, total, rows;
    } samples[] = {
        {"a_b/1", kFrom, 10, 100, 5},  {"a_b/1", kTo, 30, 400, 25},  // grew
        {"a_b/2", kFrom, 5, 50, 1},    {"a_b/2", kTo, 5, 50, 1},     // unchanged
        {"a_b/3", kTo, 4, 8, 2},                                     // new in the window
        {"axb/1", kFrom, 1, 1, 1},     {"axb/1", kTo, 99, 99, 99},   // LIKE lets it through
        {"a_b/9", kFrom, 1, 1, 1},     {"a_b/9", kTo, 7, 7, 7},      // not in the report
    };
    for (const auto& x : samples) {
      // Metrics 59, 60 and 61 carry calls, total time and rows; the expected values in the tests
      // below depend on this assignment.
      sample(sid_, x.q, 59, x.at, x.calls);
      sample(sid_, x.q, 60, x.at, x.total);
      sample(sid_, x.q, 61, x.at, x.rows);
    }
  }
  // The two reports are two hours apart, more than the one-hour tolerance, so an edge placed close
  // to one of them can't pick up the other.
  static constexpr int64_t kFrom = kT, kTo = kT + 7200;
};

TEST_F(TimeRangeStmtsTest, DifferencesOfTheStatementsOfOneDatabase) {
  auto r = mdb_->GetTimeRangeStmts(uid_, "srv", "a_b", kFrom - 600, kTo + 600);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->From, kFrom);
  EXPECT_EQ(r->To, kTo);
  // Fields after the query are calls, average time, total time and rows. For a_b/1: 30 - 10 = 20
  // calls, 400 - 100 = 300 total, 300 / 20 = 15 average, 25 - 5 = 20 rows. For carol, with no
  // earlier sample, the later values count in full: 4 calls, 8 / 4 = 2 average. Bob's statement is
  // left out because its calls did not change.
  std::vector<api::StmtInfo> want = {
      {"alice", "select 1", 20, 15, 300, 20},
      {"carol", "select 3", 4, 2, 8, 2},
      {"erin", "select 1 again", 20, 15, 300, 20},
  };
  EXPECT_EQ(r->Stmts, want);
}

TEST_F(TimeRangeStmtsTest, EdgesOnOneReportListNothing) {
  // The start searches kTo - 100 to kTo + 3500 and the end kTo - 3500 to kTo + 100, so both settle
  // on the report at kTo. Every difference is then zero, which gives an empty list and no error.
  auto r = mdb_->GetTimeRangeStmts(uid_, "srv", "a_b", kTo - 100, kTo + 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->From, kTo);
  EXPECT_EQ(r->To, kTo);
  EXPECT_TRUE(r->Stmts.empty());
}

TEST_F(TimeRangeStmtsTest, NoReportNearAnEdgeIsTheLookupsError) {
  // The start is 10:25 and its tolerance ends at 11:25, an hour before the first report at 12:25.
  auto r = mdb_->GetTimeRangeStmts(uid_, "srv", "a_b", kFrom - 7200, kTo);
  ASSERT_FALSE(r.ok());
  // Only the beginning is compared because the message ends with a series id this test doesn't
  // know.
  EXPECT_EQ(r.error().message().rfind("no notBefore time 2024-06-13 10:25:00 UTC for series ", 0), 0u)
      << r.error().message();
}

TEST_F(TimeRangeStmtsTest, ServerWithoutReportGivesAnEmptyResult) {
  int64_t other = addServer(uid_, "empty");
  // This server has a report time but no stored report. It also has no report time in the hour
  // before kTo, so the successful result shows that the missing report is not turned into an error
  // for that edge.
  reportAt(other, kFrom);
  testsupport::LogCapture log;
  auto r = mdb_->GetTimeRangeStmts(uid_, "empty", "a_b", kFrom, kTo);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->From, 0);
  EXPECT_EQ(r->To, 0);
  EXPECT_TRUE(r->Stmts.empty());
  EXPECT_EQ(log.with("no last report for server " + std::to_string(other)).size(), 1u) << log.text();
}

TEST_F(TimeRangeStmtsTest, UndecodableReportIsAnError) {
  // The text is valid JSON but an array, not a report object. Unlike a missing report, which gives
  // an empty success, this must fail and leave one log line.
  sql("UPDATE servers SET report = '[1, 2]' WHERE id = " + std::to_string(sid_));
  testsupport::LogCapture log;
  auto r = mdb_->GetTimeRangeStmts(uid_, "srv", "a_b", kFrom, kTo);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(log.with("bad json: ").size(), 1u) << log.text();
}

TEST_F(AnalysesTest, SharedServerResolvesOnlyForAVerifiedReceiver) {
  statora::Model m;
  // GetDiagInfo serves here as a probe for how a server name resolves for a user; its values are
  // not looked at.
  setReport(sid_, m);
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "verified" : "not verified");
    // Clears what the previous round added, since addReceiver reuses the same email address and
    // share id.
    sql("DELETE FROM server_shares; DELETE FROM users WHERE email = 'r@example.com'");
    int64_t receiver = addReceiver(verified);
    auto viaShare = mdb_->GetDiagInfo(receiver, "share1", {});
    if (verified) {
      EXPECT_TRUE(viaShare.ok()) << viaShare.error().message();
    } else {
      ASSERT_FALSE(viaShare.ok());
      EXPECT_TRUE(viaShare.error().is(db::ErrNoRows));
    }
    // The share id is no name of the owner's, nor the owner's name one of the receiver's.
    EXPECT_TRUE(mdb_->GetDiagInfo(uid_, "srv", {}).ok());
    // Names resolve per user: the owner can't use the share id and the receiver can't use the
    // owner's name, whether or not the receiver is verified.
    EXPECT_FALSE(mdb_->GetDiagInfo(uid_, "share1", {}).ok());
    EXPECT_FALSE(mdb_->GetDiagInfo(receiver, "srv", {}).ok());
  }
}

// Samples relative to the database's clock.
class DiagTest : public AnalysesTest {
 protected:
  // Ages count back from the database's now(), so a difference between its clock and the test
  // machine's can't move a sample across the one-day limit. An age of 90000 seconds is 25 hours,
  // one hour beyond it.
  void recent(const std::string& q, int metric, int64_t secondsAgo, double v) {
    sample(sid_, q, metric, nowUnix() - secondsAgo, v);
  }
  int64_t nowUnix() { return std::stoll(sqlValue("SELECT extract(epoch from now())::bigint")); }
};

TEST_F(DiagTest, DeadlocksAreSummedIncreasesOfTheLastDay) {
  auto d = mdb_->GetDiagInfo(uid_, "srv", {"a", "b", "c"});
  ASSERT_TRUE(d.ok()) << d.error().message();
  // -1 means that no sample was found, as distinct from 0, which means samples without an
  // increase.
  EXPECT_EQ(*d, (db::DiagInfo{-1, -1, -1}));

  // If this sample counted, the increase would be 7 - 0 = 7 instead of the 0 expected below.
  recent("a", 36, 90000, 0);  // older than a day
  recent("a", 36, 3600, 7);
  recent("a", 36, 60, 7);
  d = mdb_->GetDiagInfo(uid_, "srv", {"a", "b", "c"});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Deadlocks, 0);

  recent("a", 36, 30, 9);
  recent("b", 36, 7200, 10);
  recent("b", 36, 30, 13);
  // With nothing inside the day, c adds neither its 100 nor a -1. The sum is 9 - 7 = 2 for a plus
  // 13 - 10 = 3 for b, which makes 5.
  recent("c", 36, 90000, 100);  // only old samples
  d = mdb_->GetDiagInfo(uid_, "srv", {"a", "b", "c"});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Deadlocks, 5);
  EXPECT_EQ(d->MaxMemUsed, -1);
  EXPECT_EQ(d->MaxLoadAvg, -1);
}

TEST_F(DiagTest, HighestMemoryAndLoadOfTheLastDay) {
  recent("", 4, 90000, 9e9);  // older than a day
  // The higher value is the older of the two inside the day, so returning the latest sample would
  // give 2e9 and fail. The load samples below are arranged the same way.
  recent("", 4, 7200, 3.5e9);
  recent("", 4, 60, 2e9);
  recent("", 3, 7200, 1.25);
  recent("", 3, 60, 0.5);
  auto d = mdb_->GetDiagInfo(uid_, "srv", {});
  ASSERT_TRUE(d.ok()) << d.error().message();
  // No database names were passed, so there is nothing to sum and the value stays at -1.
  EXPECT_EQ(d->Deadlocks, -1);
  EXPECT_EQ(d->MaxMemUsed, 3500000000);
  EXPECT_EQ(d->MaxLoadAvg, 1.25);
}

TEST_F(DiagTest, UnknownServerIsNoRows) {
  auto d = mdb_->GetDiagInfo(uid_, "nope", {"a"});
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is(db::ErrNoRows));
}

// The three names joined by dots, such as d.public.t1, form the qualifier under which the table's
// samples are stored.
statora::Table table(const std::string& db, const std::string& schema, const std::string& name) {
  statora::Table t;
  t.DBName = db;
  t.SchemaName = schema;
  t.Name = name;
  return t;
}

// A server that reported a week ago and now, with its tables' samples at
// both times.
class TopKTest : public AnalysesTest {
 protected:
  void SetUp() override {
    AnalysesTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    now_ = std::stoll(sqlValue("SELECT extract(epoch from now())::bigint"));
    // Ten minutes inside the week, so the report stays within the start's tolerance hour while the
    // test runs and the clock moves on. The last report likewise lies ten minutes back, well
    // within the end's hour.
    first_ = now_ - 7 * 86400 + 600;
    last_ = now_ - 600;
    reportAt(sid_, first_);
    // This report is near neither edge, so it must not be chosen. It also keeps the series from
    // being empty at the start when a test deletes the week-old report.
    reportAt(sid_, now_ - 3 * 86400);
    reportAt(sid_, last_);
  }
  // A table of database d, schema public, growing by `growth` bytes; no
  // sample a week ago when `old` is false.
  void grow(const std::string& qualifier, int metric, double growth, bool old = true) {
    // Both samples build on 1000, so the expected metric is the growth itself and not the size at
    // either time.
    if (old) sample(sid_, qualifier, metric, first_, 1000);
    sample(sid_, qualifier, metric, last_, 1000 + growth);
  }
  // Keeps the order of the entries, so comparing the result checks the sorting as well as the
  // values.
  std::vector<std::pair<std::string, double>> names(const api::WRespTopK& r) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& e : r.Entries) out.emplace_back(e.Name, e.Metric);
    return out;
  }
  // Order 0 lists the largest growth first and 1 the smallest; a limit of 0 means no cut. The
  // schema "(any)" lets every schema through, as an empty one does.
  api::WReqTopK req(int64_t what, int64_t order = 0, int64_t limit = 0) {
    api::WReqTopK r;
    r.Server = "srv";
    r.What = what;
    r.DB = "d";
    r.Schema = "(any)";
    r.Order = order;
    r.Limit = limit;
    return r;
  }

  int64_t now_ = 0, first_ = 0, last_ = 0;
};

TEST_F(TopKTest, TablesBySizeGrowthSortedAndCut) {
  statora::Model m;
  // t2 and t4 tie at 50 and are expected in the order of the report. t3 with no growth is still
  // listed, with 0.
  const double growth[] = {10, 50, 0, 50, 20};
  for (int i = 0; i < 5; i++) {
    m.Tables.push_back(table("d", "public", "t" + std::to_string(i + 1)));
    grow("d.public.t" + std::to_string(i + 1), 47, growth[i]);
  }
  // It has the name of a listed table but no samples of its own, so ignoring the database would
  // add a second t1 to the result.
  m.Tables.push_back(table("e", "public", "t1"));  // another database
  setReport(sid_, m);

  using V = std::vector<std::pair<std::string, double>>;
  struct Case {
    int64_t order, limit;
    V want;
  } cases[] = {
      {0, 3, {{"t2", 50}, {"t4", 50}, {"t5", 20}}},
      {0, 0, {{"t2", 50}, {"t4", 50}, {"t5", 20}, {"t1", 10}, {"t3", 0}}},
      {0, 5, {{"t2", 50}, {"t4", 50}, {"t5", 20}, {"t1", 10}, {"t3", 0}}},
      {0, 9, {{"t2", 50}, {"t4", 50}, {"t5", 20}, {"t1", 10}, {"t3", 0}}},
      {1, 2, {{"t3", 0}, {"t1", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " limit " << c.limit);
    auto [r, err] = mdb_->TopK(uid_, req(101, c.order, c.limit));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(names(r), c.want);
  }
}

TEST_F(TopKTest, SchemaAndNameFilters) {
  statora::Model m;
  for (auto [schema, name] : {std::pair{"public", "orders"}, {"public", "AuditLog"}, {"app", "catalog"},
                              {"app", "users"}}) {
    m.Tables.push_back(table("d", schema, name));
    // All tables grow by the same amount, so the entries are expected in report order and the
    // cases can compare plain name lists.
    grow(std::string("d.") + schema + "." + name, 47, 1);
  }
  setReport(sid_, m);
  struct Case {
    std::string schema;
    int64_t op;
    std::string pred;
    std::vector<std::string> want;
  } cases[] = {
      {"(any)", 0, "", {"orders", "AuditLog", "catalog", "users"}},
      {"", 0, "", {"orders", "AuditLog", "catalog", "users"}},
      {"public", 0, "", {"orders", "AuditLog"}},
      {"(any)", 1, "LOG", {"orders", "users"}},
      {"(any)", 0, "LoG", {"AuditLog", "catalog"}},
      {"app", 0, "user", {"users"}},
      {"nosuch", 0, "", {}},
  };
  // PredOp 0 keeps names that contain PredVal and 1 keeps those that don't, ignoring case: "LOG"
  // with 1 drops AuditLog and catalog and leaves orders and users. A schema without tables gives
  // an empty list, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " " + std::to_string(c.op) + " " + c.pred);
    auto q = req(101);
    q.Schema = c.schema;
    q.PredOp = c.op;
    q.PredVal = c.pred;
    auto [r, err] = mdb_->TopK(uid_, q);
    ASSERT_TRUE(err.ok()) << err.message();
    std::vector<std::string> got;
    for (const auto& e : r.Entries) got.push_back(e.Name);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(TopKTest, RowCountsIndexesAndMissingSamples) {
  statora::Model m;
  m.Tables = {table("d", "public", "a"), table("d", "public", "b"), table("d", "public", "c")};
  // The metric for kind 102 is the growth of live rows (39) plus that of dead rows (40), for a:
  // 100 + 5 = 105. If either part lacks a sample the entry shows 0, so b's 30 live rows don't
  // appear.
  grow("d.public.a", 39, 100);
  grow("d.public.a", 40, 5);
  grow("d.public.b", 39, 30);
  grow("d.public.b", 40, 2, false);  // dead rows new: the whole lookup fails
  grow("d.public.c", 40, 70);        // no live rows: dead rows not read
  statora::Index ix;
  ix.DBName = "d";
  ix.SchemaName = "public";
  ix.TableName = "a";
  // a_new comes first in the report but last in the result, so the order expected below comes from
  // the growth and not from the report.
  for (const char* name : {"a_new", "a_pkey"}) {
    ix.Name = name;
    m.Indexes.push_back(ix);
  }
  grow("d.public.a_pkey", 54, 4096);
  grow("d.public.a_new", 54, 8192, false);  // did not exist a week ago
  setReport(sid_, m);

  testsupport::LogCapture log;
  auto [rows, err] = mdb_->TopK(uid_, req(102));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(names(rows), (std::vector<std::pair<std::string, double>>{{"a", 105}, {"b", 0}, {"c", 0}}));
  // b: its dead-rows lookup misses; c: only its live-rows lookup is made.
  auto misses = log.with("db.MainDQL.getMetricValueAt: query row failed:");
  ASSERT_EQ(misses.size(), 2u) << log.text();
  EXPECT_NE(misses[0].find("qualifier1=d.public.b metricID=40"), std::string::npos) << misses[0];
  EXPECT_NE(misses[1].find("qualifier1=d.public.c metricID=39"), std::string::npos) << misses[1];

  auto [idx, err2] = mdb_->TopK(uid_, req(201));
  ASSERT_TRUE(err2.ok()) << err2.message();
  ASSERT_EQ(idx.Entries.size(), 2u);
  // Growth is 4096 for a_pkey. a_new has no sample a week ago and shows 0 rather than its full
  // size, unlike a statement new in the window, which counts in full.
  EXPECT_EQ(idx.Entries[0], (api::TopKEntry{"a_pkey", "public", "a", 4096}));
  EXPECT_EQ(idx.Entries[1], (api::TopKEntry{"a_new", "public", "a", 0}));

  auto [none, err3] = mdb_->TopK(uid_, req(103));
  EXPECT_TRUE(err3.ok());
  EXPECT_TRUE(none.Entries.empty());
}

TEST_F(TopKTest, ManyCandidatesEachGetTheirOwnValues) {
  // More candidates than one round trip carries, with misses spread among them.
  statora::Model m;
  for (int i = 0; i < 700; i++) {
    std::string name = "t" + std::to_string(i);
    m.Tables.push_back(table("d", "public", name));
    // Leaves out t3, t10, t17 and so on, 100 of the 700. The others grow by their own number, so a
    // value assigned to the wrong candidate is visible: t10 must show 0 and t11 must show 11.
    if (i % 7 != 3) grow("d.public." + name, 47, i);
  }
  setReport(sid_, m);
  auto [r, err] = mdb_->TopK(uid_, req(101, 1));
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(r.Entries.size(), 700u);
  std::map<std::string, double> got;
  for (const auto& e : r.Entries) got[e.Name] = e.Metric;
  // Looked up by name because sorting by growth moves the misses away from their numeric
  // positions.
  for (int i = 0; i < 700; i++) EXPECT_EQ(got["t" + std::to_string(i)], i % 7 == 3 ? 0 : i) << i;
}

TEST_F(TopKTest, RunsWithOneConnectionLeftInThePool) {
  // Neither top-k nor the statement history holds a pooled connection while
  // it asks for another: with all but one of the pool's connections out,
  // both still run in full.
  statora::Model m;
  m.Tables.push_back(table("d", "public", "t1"));
  grow("d.public.t1", api::metric::TableSize, 10);
  setReport(sid_, m);
  auto pool = mdb_->RawDB();
  std::vector<db::PooledConn> held;
  // Takes max_open - 1 connections. The count comes from the default options, so exactly one is
  // left only while the pool of mdb_ uses that default maximum.
  for (size_t i = 0; i + 1 < db::PoolOptions{}.max_open; i++) {
    auto c = pool->Acquire();
    ASSERT_TRUE(c.ok()) << c.error().message();
    // Moved into held so that the connection stays out of the pool until the test ends, not just
    // for this round of the loop.
    held.push_back(std::move(*c));
  }
  auto [r, err] = mdb_->TopK(uid_, req(101));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(names(r), (std::vector<std::pair<std::string, double>>{{"t1", 10}}));
  auto history = mdb_->GetTimeRangeStmts(uid_, "srv", "d", first_ - 600, last_ + 600);
  ASSERT_TRUE(history.ok()) << history.error().message();
  EXPECT_EQ(history->From, first_);
  EXPECT_EQ(history->To, last_);
}

TEST_F(TopKTest, NoReportAWeekAgoIsAnErrorWithoutEntries) {
  // Removes the week-old report time and keeps the ones from three days and ten minutes ago, so
  // the start of the window is the edge that fails.
  sql("DELETE FROM timeseries WHERE at < now() - '6 days'::interval");
  statora::Model m;
  m.Tables = {table("d", "public", "a")};
  setReport(sid_, m);
  auto [r, err] = mdb_->TopK(uid_, req(101));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("no notBefore time ", 0), 0u) << err.message();
  EXPECT_TRUE(r.Entries.empty());

  // An unknown server must give the no-rows error, which callers can tell apart from the missing
  // report time above.
  auto [r2, err2] = mdb_->TopK(uid_, [&] {
    auto q = req(101);
    q.Server = "nope";
    return q;
  }());
  ASSERT_FALSE(err2.ok());
  EXPECT_TRUE(err2.is(db::ErrNoRows));
}

}  // namespace
