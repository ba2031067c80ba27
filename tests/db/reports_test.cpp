/*
 * Checks how MainDB stores reports and serves them again, against a real PostgreSQL database.
 * InsertReport finds the account by its API key, stores the report's samples, creates missing
 * series and returns the report it replaces; the tests then compare the servers, series and
 * timeseries tables with what ExtractMetrics gives for the same model. The later tests list, read,
 * share, prune and delete those servers. Reports come from MakeReport, whose last argument moves
 * the report on in steps of sixty seconds; a report with the same time as the server's latest one
 * is not stored.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "db/maindb.h"
#include "db/metrics.h"
#include "support/logcap.h"
#include "support/pg.h"
#include "support/points.h"
#include "support/report_gen.h"

namespace {

using testsupport::LogCapture;

constexpr int64_t kAt = 1718281500;  // 2024-06-13 12:25:00 UTC

// A small report: two databases, one table, one index, one statement.
std::shared_ptr<statora::Model> smallReport(int64_t at) {
  // The four counts fix the shape of the report; the same shape gives the same number of samples
  // at whatever time, which the pruning test relies on.
  auto m = testsupport::MakeReport({2, 1, 1, 1}, at);
  return m;
}

// Gives each test an initialised MainDB on the fixture's database, with helpers that look at the
// tables through plain SQL instead of the methods under test. Its metrics go to a PointStore that
// the tests can read.
class ReportStoreTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
    // checked here before dsn_ is used.
    if (IsSkipped() || HasFailure()) return;
    points_ = std::make_shared<testsupport::PointStore>();
    mdb_ = db::NewMainDB(dsn_, points_);
    ASSERT_TRUE(mdb_->Init().ok());
  }
  void TearDown() override {
    // mdb_ is null when SetUp stopped early or a test has reset it; otherwise it is shut down
    // before the base class does its own cleanup.
    if (mdb_) mdb_->Fini();
    PgTest::TearDown();
  }

  // Runs SQL outside the storage methods; fails the test on error.
  db::Rows sql(const std::string& q, const db::Params& params = {}) {
    auto r = mdb_->RawDB()->Query(q, params);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
    // A failed query gives an empty result, so the helpers below check for rows before they read
    // the first one.
    return r.ok() ? *r : db::Rows();
  }
  // Reads the first column of the first row as an integer, so it serves for epoch times as well as
  // counts; -1 means that no row came back.
  int64_t count(const std::string& q, const db::Params& params = {}) {
    auto r = sql(q, params);
    return r.size() ? std::stoll(std::string(r.text(0, 0))) : -1;
  }
  // A user whose address is verified, so that shares made for it count.
  int64_t addUser(const std::string& email, const std::optional<std::string>& apikey) {
    auto r = sql("INSERT INTO users (name, company, email, password, apikey, email_verified_at) VALUES ('n', 'c', "
                 "$1, 'x', $2, now()) RETURNING id",
                 {email, apikey});
    return r.size() ? std::stoll(std::string(r.text(0, 0))) : -1;
  }
  int64_t serverID(int64_t userID, const std::string& name) {
    auto r = sql("SELECT id FROM servers WHERE user_id=$1 AND name=$2", {userID, name});
    return r.size() ? std::stoll(std::string(r.text(0, 0))) : -1;
  }
  // (qualifier, metric, value) of every sample of a server at a time.
  std::set<std::tuple<std::string, int, double>> samplesAt(int64_t sid, int64_t at) {
    // Joins each sample to its series so that the result can be compared with expected(); values
    // are compared exactly, without tolerance.
    auto r = sql("SELECT s.qualifier1, s.metric, t.value FROM timeseries t JOIN series s ON s.id = t.series_id "
                 "WHERE s.server_id = $1 AND t.at = to_timestamp($2)",
                 {sid, at});
    std::set<std::tuple<std::string, int, double>> out;
    for (int i = 0; i < r.size(); i++) {
      auto row = r.row<std::string, int, double>(i);
      EXPECT_TRUE(row.ok());
      if (row.ok()) out.insert(*row);
    }
    return out;
  }
  // Takes the wanted samples from ExtractMetrics, so a comparison with samplesAt() checks the
  // storage, not whether the extraction itself is right. Being a set, it would hide exact
  // duplicates.
  static std::set<std::tuple<std::string, int, double>> expected(const statora::Model& m) {
    std::set<std::tuple<std::string, int, double>> out;
    for (const auto& s : db::ExtractMetrics(&m)) out.insert({s.Qualifier1, s.MetricID, s.Value});
    return out;
  }
  statora::Model decode(const std::string& text) {
    statora::Model m;
    util::Error err = statora::Decode(text, m);
    EXPECT_TRUE(err.ok()) << err.message();
    return m;
  }

  std::shared_ptr<testsupport::PointStore> points_;
  std::shared_ptr<db::MainDB> mdb_;
};

TEST_F(ReportStoreTest, FirstReportCreatesServerSeriesAndSamples) {
  int64_t uid = addUser("a@example.com", "key-a");
  auto report = smallReport(kAt);
  size_t n = db::ExtractMetrics(report.get()).size();

  auto prev = mdb_->InsertReport("key-a", "pg1", report);
  ASSERT_TRUE(prev.ok()) << prev.error().message();
  EXPECT_EQ(*prev, "");

  int64_t sid = serverID(uid, "pg1");
  ASSERT_GT(sid, 0);
  auto row = sql("SELECT report::text, extract(epoch from last_report)::bigint, metric_count FROM servers "
                 "WHERE id=$1",
                 {sid})
                 .row<std::string, int64_t, int64_t>(0);
  ASSERT_TRUE(row.ok());
  // Compared as decoded models, so that key order and spacing in the stored text do not matter.
  EXPECT_EQ(decode(std::get<0>(*row)), *report);
  EXPECT_EQ(std::get<1>(*row), kAt);
  EXPECT_EQ(std::get<2>(*row), static_cast<int64_t>(n));
  EXPECT_EQ(count("SELECT count(*) FROM series WHERE server_id=$1", {sid}), static_cast<int64_t>(n));
  EXPECT_EQ(samplesAt(sid, kAt), expected(*report));
  // The reference series holds the report time.
  EXPECT_EQ(count("SELECT count(*) FROM timeseries t JOIN series s ON s.id=t.series_id WHERE s.server_id=$1 "
                  "AND s.qualifier1='' AND s.metric=1 AND t.at = '2024-06-13 12:25:00'",
                  {sid}),
            1);

  auto pts = points_->points();
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].Name, "report_store");
  EXPECT_FALSE(pts[0].Tags);
  EXPECT_EQ(pts[0].At, util::metrics::Time{});
  ASSERT_TRUE(pts[0].Fields);
  EXPECT_EQ(pts[0].Fields->size(), 2u);
  // A FieldValue is a variant, so the cast matters: the count must be held as an int64_t, not
  // merely have the same value.
  EXPECT_EQ(pts[0].Fields->at("metrics_count"), util::metrics::FieldValue(static_cast<int64_t>(n)));
  ASSERT_TRUE(std::holds_alternative<double>(pts[0].Fields->at("time_taken_sec")));
  EXPECT_GE(std::get<double>(pts[0].Fields->at("time_taken_sec")), 0.0);
}

TEST_F(ReportStoreTest, LaterReportReturnsThePreviousOneAndAddsItsSamples) {
  int64_t uid = addUser("a@example.com", "key-a");
  auto first = smallReport(kAt);
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", first).ok());
  // The second report has one table more: its samples need new series.
  auto second = testsupport::MakeReport({2, 2, 1, 1}, kAt, 1);
  // Step 1 puts the second report at kAt + 60, so it does not count as a repeat of the first.
  auto prev = mdb_->InsertReport("key-a", "pg1", second);
  ASSERT_TRUE(prev.ok()) << prev.error().message();
  EXPECT_EQ(decode(*prev), *first);

  int64_t sid = serverID(uid, "pg1");
  EXPECT_EQ(count("SELECT count(*) FROM servers"), 1);
  EXPECT_EQ(samplesAt(sid, kAt), expected(*first));
  EXPECT_EQ(samplesAt(sid, kAt + 60), expected(*second));
  // The second report contains all series of the first plus those of the new table. Its own sample
  // count is therefore the total, provided the existing series were reused and not created again.
  EXPECT_EQ(count("SELECT count(*) FROM series WHERE server_id=$1", {sid}),
            static_cast<int64_t>(db::ExtractMetrics(second.get()).size()));
  EXPECT_EQ(count("SELECT extract(epoch from last_report)::bigint FROM servers WHERE id=$1", {sid}), kAt + 60);
}

TEST_F(ReportStoreTest, RepeatedReportTimeStoresNothing) {
  int64_t uid = addUser("a@example.com", "key-a");
  auto first = smallReport(kAt);
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", first).ok());
  int64_t sid = serverID(uid, "pg1");
  // The baseline is taken after the first report; the repeat has two more tables, so if its
  // samples got in, the count would rise.
  int64_t samples = count("SELECT count(*) FROM timeseries");

  // Other content, same time.
  auto again = testsupport::MakeReport({2, 3, 1, 1}, kAt);
  LogCapture log;
  auto prev = mdb_->InsertReport("key-a", "pg1", again);
  ASSERT_TRUE(prev.ok()) << prev.error().message();
  // The caller gets the stored report back, as for a normal insert, and not the one it has just
  // sent.
  EXPECT_EQ(decode(*prev), *first);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"InsertReport: report for server=pg1 at=1718281500 already exists, skipping"});
  EXPECT_EQ(count("SELECT count(*) FROM timeseries"), samples);
  auto stored = sql("SELECT report::text FROM servers WHERE id=$1", {sid});
  EXPECT_EQ(decode(std::string(stored.text(0, 0))), *first);
  // The repeat still counts as stored.
  EXPECT_EQ(points_->points().size(), 2u);
}

TEST_F(ReportStoreTest, UnknownAPIKeyGivesNoRowsAndCreatesNothing) {
  addUser("a@example.com", "key-a");
  LogCapture log;
  auto prev = mdb_->InsertReport("key-b", "pg1", smallReport(kAt));
  ASSERT_FALSE(prev.ok());
  EXPECT_TRUE(prev.error().is(db::ErrNoRows));
  EXPECT_EQ(log.messages(), std::vector<std::string>{});  // the key lookup writes no line
  EXPECT_EQ(count("SELECT count(*) FROM servers"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM series"), 0);
  EXPECT_TRUE(points_->points().empty());
}

TEST_F(ReportStoreTest, NoReport) {
  LogCapture log;
  // No account exists in this test, yet the error is about the missing report: that check comes
  // before an unknown key can be noticed.
  auto prev = mdb_->InsertReport("key-a", "pg1", nullptr);
  ASSERT_FALSE(prev.ok());
  EXPECT_EQ(prev.error().message(), "no data to insert");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"InsertReport: no data"});
}

// Two tables with the same three names give two samples of each table
// metric for one series: the second fails on the samples' key, and nothing
// of the report stays, for a new server and for an existing one.
TEST_F(ReportStoreTest, RepeatedSeriesFailsTheWholeReport) {
  int64_t uid = addUser("a@example.com", "key-a");
  // Copying the first table repeats its database, schema and table name, and with them the
  // qualifier of its samples.
  auto dup = [](int64_t at) {
    auto m = smallReport(at);
    m->Tables.push_back(m->Tables[0]);
    return m;
  };
  const std::string q = dup(0)->Tables[0].DBName + ".public." + dup(0)->Tables[0].Name;

  // The new server has to be tried first, because the second round leaves a server and its series
  // behind.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing server" : "new server");
    if (existing) ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", smallReport(kAt)).ok());
    int64_t samples = count("SELECT count(*) FROM timeseries");
    int64_t series = count("SELECT count(*) FROM series");
    // At kAt the existing server would take the report for a repeat and skip it without reaching
    // the duplicate samples.
    int64_t at = existing ? kAt + 60 : kAt;

    LogCapture log;
    auto prev = mdb_->InsertReport("key-a", "pg1", dup(at));
    ASSERT_FALSE(prev.ok());
    EXPECT_EQ(prev.error().code(), "23505");
    // The failure is that of the second table's first sample.
    auto lines = log.with("db.MainDQL.insert");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("db.MainDQL.insertMetric: exec failed: serverID=", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format(" qualifier1={} metric=38 at={} value=", q, at)), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" err=ERROR: duplicate key value violates unique constraint"), std::string::npos);
    // Series and samples written before the failing statement must be gone again, so the counts
    // are back at the values taken before the call.
    EXPECT_EQ(count("SELECT count(*) FROM timeseries"), samples);
    EXPECT_EQ(count("SELECT count(*) FROM series"), series);
    EXPECT_EQ(count("SELECT count(*) FROM servers"), existing ? 1 : 0);
    if (existing) {
      EXPECT_EQ(count("SELECT extract(epoch from last_report)::bigint FROM servers"), kAt);
    }
  }
  EXPECT_EQ(points_->points().size(), 1u);  // only the good report
}

// A report too large for one run of statements: when its last table
// repeats the first, every sample before it is written one statement each,
// run after run, and the repeat then fails the report with the failure line
// of its first sample; nothing of the report stays.
TEST_F(ReportStoreTest, RepeatedSeriesAtTheEndOfALargeReport) {
  addUser("a@example.com", "key-a");
  auto m = testsupport::MakeReport(testsupport::kLargeReport, kAt, 0);
  m->Tables.push_back(m->Tables[0]);
  // Taken after push_back, which may move the vector's elements and would leave an earlier
  // reference dangling.
  const auto& t = m->Tables[0];

  LogCapture log;
  auto prev = mdb_->InsertReport("key-a", "big", m);
  ASSERT_FALSE(prev.ok());
  EXPECT_EQ(prev.error().code(), "23505");
  auto lines = log.with("db.MainDQL.insert");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("db.MainDQL.insertMetric: exec failed: serverID=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(fmt::format(" qualifier1={}.{}.{} metric=38 at={} value=", t.DBName, t.SchemaName, t.Name,
                                      kAt)),
            std::string::npos)
      << lines[0];
  // The tables held no samples or series before the call, so zero rows show that the earlier runs
  // were undone together with the failing one.
  EXPECT_EQ(count("SELECT count(*) FROM timeseries"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM series"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM servers"), 0);
}

// Series are created in the order of the samples, for a new server and for
// the new objects of an existing one, and qualifiers are stored as they are,
// whatever characters the names hold.
TEST_F(ReportStoreTest, SeriesAreCreatedInSampleOrder) {
  int64_t uid = addUser("a@example.com", "key-a");
  auto odd = [](std::shared_ptr<statora::Model> m) {
    // Quotes, commas, braces, backslashes and the word NULL all have a meaning in PostgreSQL array
    // literals, so a name sent in one must be escaped to arrive unchanged. The {} further down is
    // an empty array there and a placeholder in fmt.
    m->Tables[0].Name = "t\"a,b{c}\\d NULL";
    m->Indexes[0].Name = "";  // skipped: no samples
    m->Databases[1].Name = "{}";
    return m;
  };
  auto first = odd(smallReport(kAt));
  auto second = odd(testsupport::MakeReport({2, 3, 2, 1}, kAt, 1));
  std::vector<std::pair<std::string, int>> want;
  // seen drops series that the second report shares with the first, so want lists each pair once,
  // at its first appearance.
  std::set<std::pair<std::string, int>> seen;
  for (const auto* r : {first.get(), second.get()})
    for (const auto& m : db::ExtractMetrics(r))
      if (seen.insert({m.Qualifier1, m.MetricID}).second) want.push_back({m.Qualifier1, m.MetricID});

  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", first).ok());
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", second).ok());
  int64_t sid = serverID(uid, "pg1");
  // Ids come from a sequence, so ordering by id gives the order in which the series were created.
  auto rows = sql("SELECT qualifier1, metric FROM series WHERE server_id=$1 ORDER BY id", {sid});
  std::vector<std::pair<std::string, int>> got;
  for (int i = 0; i < rows.size(); i++) {
    auto row = rows.row<std::string, int>(i);
    ASSERT_TRUE(row.ok());
    got.push_back({std::get<0>(*row), std::get<1>(*row)});
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(samplesAt(sid, kAt), expected(*first));
  EXPECT_EQ(samplesAt(sid, kAt + 60), expected(*second));
  // Both reports hold this table with its 13 metrics; if the second had created the series again,
  // the count would be 26.
  EXPECT_EQ(count("SELECT count(*) FROM series WHERE qualifier1 = $1", {"db0.public.t\"a,b{c}\\d NULL"}), 13);
}

// Only the latest time is compared: an earlier report is stored as the
// latest; one at the time of an older stored sample fails on its key.
TEST_F(ReportStoreTest, OlderReportTimes) {
  int64_t uid = addUser("a@example.com", "key-a");
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", smallReport(kAt)).ok());
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", smallReport(kAt + 120)).ok());
  // The latest stored time is now kAt + 120. The report for kAt + 60 is older but not equal to it,
  // so it is stored, returns the one for kAt + 120, and sets last_report back to kAt + 60.
  auto earlier = mdb_->InsertReport("key-a", "pg1", smallReport(kAt + 60));
  ASSERT_TRUE(earlier.ok()) << earlier.error().message();
  EXPECT_EQ(decode(*earlier).Metadata.At, kAt + 120);
  int64_t sid = serverID(uid, "pg1");
  EXPECT_EQ(count("SELECT extract(epoch from last_report)::bigint FROM servers WHERE id=$1", {sid}), kAt + 60);

  // kAt differs from the latest time, so the check for repeats lets it through; its samples then
  // collide with those of the very first report, and last_report stays as it was.
  auto old = mdb_->InsertReport("key-a", "pg1", smallReport(kAt));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().code(), "23505");
  EXPECT_EQ(count("SELECT extract(epoch from last_report)::bigint FROM servers WHERE id=$1", {sid}), kAt + 60);
}

TEST_F(ReportStoreTest, ServersAreKeptApartByAccountAndName) {
  int64_t a = addUser("a@example.com", "key-a");
  int64_t b = addUser("b@example.com", "key-b");
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", smallReport(kAt)).ok());
  // The same name and time under another account make a server of its own, not a repeat of the
  // first account's report.
  auto pb = mdb_->InsertReport("key-b", "pg1", smallReport(kAt));
  ASSERT_TRUE(pb.ok());
  EXPECT_EQ(*pb, "");
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg2", smallReport(kAt)).ok());
  EXPECT_EQ(count("SELECT count(*) FROM servers WHERE user_id=$1", {a}), 2);
  EXPECT_EQ(count("SELECT count(*) FROM servers WHERE user_id=$1", {b}), 1);
}

// A report of about 10,000 samples goes through whole, into a new server and
// into the same server again.
TEST_F(ReportStoreTest, LargeReport) {
  int64_t uid = addUser("a@example.com", "key-a");
  auto r1 = testsupport::MakeReport(testsupport::kLargeReport, kAt, 0);
  auto r2 = testsupport::MakeReport(testsupport::kLargeReport, kAt, 1);
  ASSERT_TRUE(mdb_->InsertReport("key-a", "big", r1).ok());
  ASSERT_TRUE(mdb_->InsertReport("key-a", "big", r2).ok());
  int64_t sid = serverID(uid, "big");
  EXPECT_EQ(samplesAt(sid, kAt), expected(*r1));
  EXPECT_EQ(samplesAt(sid, kAt + 60), expected(*r2));
}

TEST_F(ReportStoreTest, RefusesWorkAfterFini) {
  addUser("a@example.com", "key-a");
  mdb_->Fini();
  auto prev = mdb_->InsertReport("key-a", "pg1", smallReport(kAt));
  EXPECT_FALSE(prev.ok());
  EXPECT_FALSE(mdb_->GetServerCount(1).ok());
  // Keeps TearDown from calling Fini a second time.
  mdb_.reset();
}

TEST_F(ReportStoreTest, ServerLists) {
  int64_t a = addUser("a@example.com", "key-a");
  int64_t b = addUser("b@example.com", "key-b");
  int64_t c = addUser("c@example.com", std::nullopt);
  {
    auto [own, shared] = mdb_->GetServersForUser(c).value();
    EXPECT_TRUE(own.empty());
    EXPECT_TRUE(shared.empty());
  }
  ASSERT_TRUE(mdb_->InsertReport("key-a", "zeta", smallReport(kAt)).ok());
  ASSERT_TRUE(mdb_->InsertReport("key-a", "alpha", smallReport(kAt + 60)).ok());
  ASSERT_TRUE(mdb_->InsertReport("key-b", "beta", smallReport(kAt)).ok());
  sql("INSERT INTO servers (user_id, name, problems) VALUES ($1, 'mid', 3)", {a});  // no report yet
  // zeta is shared with two addresses, c and b, and beta with c only; this gives the 2 in the
  // owner's list and the two entries in the receiver's.
  sql("INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('sh1', $1, 'c@example.com'), "
      "('sh2', $1, 'b@example.com'), ('sh3', $2, 'c@example.com')",
      {serverID(a, "zeta"), serverID(b, "beta")});

  auto lists = mdb_->GetServersForUser(a);
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  // The fields are name, slug, time of the last report, problems and shares. For an owner the slug
  // is the server name itself; mid has never reported and shows kZeroTimeUnix.
  EXPECT_EQ(lists->first, (std::vector<db::ServerInfo>{{"alpha", "alpha", kAt + 60, 0, 0},
                                                       {"mid", "mid", db::kZeroTimeUnix, 3, 0},
                                                       {"zeta", "zeta", kAt, 0, 2}}));
  EXPECT_TRUE(lists->second.empty());

  lists = mdb_->GetServersForUser(c);
  ASSERT_TRUE(lists.ok());
  EXPECT_TRUE(lists->first.empty());
  // For a receiver the slug is the share id, and the share count is 0 even for zeta, which has
  // two.
  EXPECT_EQ(lists->second, (std::vector<db::ServerInfo>{{"beta", "sh3", kAt, 0, 0}, {"zeta", "sh1", kAt, 0, 0}}));

  EXPECT_EQ(mdb_->GetServerCount(a).value(), 3);
  EXPECT_EQ(mdb_->GetServerCount(c).value(), 0);

  EXPECT_EQ(util::json::Encode(lists->second[0]), R"({"name":"beta","slug":"sh3","last":1718281500,"problems":0,"shares":0})");
}

TEST_F(ReportStoreTest, ServerAndUserInfo) {
  int64_t a = addUser("a@example.com", "key-a");
  int64_t c = addUser("c@example.com", std::nullopt);
  // The two accounts have different types, so the checks below can tell that the reader's type is
  // returned and not the owner's.
  sql("UPDATE users SET account_type=2 WHERE id=$1", {c});
  auto report = smallReport(kAt);
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", report).ok());
  sql("UPDATE servers SET problems=4 WHERE user_id=$1", {a});
  sql("INSERT INTO servers (user_id, name) VALUES ($1, 'empty')", {a});
  sql("INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('sh1', $1, 'c@example.com')",
      {serverID(a, "pg1")});

  // The second argument is a slug: for the owner the server's name, for a receiver the share id.
  auto own = mdb_->GetServerAndUserInfo(a, "pg1");
  ASSERT_TRUE(own.ok()) << own.error().message();
  ASSERT_TRUE(own->Report);
  EXPECT_EQ(*own->Report, *report);
  EXPECT_EQ(own->Servers, (std::vector<std::string>{"empty", "pg1"}));
  EXPECT_TRUE(own->SharedServers.empty());
  EXPECT_EQ(own->Problems, 4);
  EXPECT_EQ(own->AccountType, 1);

  auto shared = mdb_->GetServerAndUserInfo(c, "sh1");
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  EXPECT_EQ(*shared->Report, *report);
  EXPECT_TRUE(shared->Servers.empty());
  EXPECT_EQ(shared->SharedServers, (std::vector<db::SharedServerInfo>{{"pg1", "sh1"}}));
  EXPECT_EQ(shared->AccountType, 2);

  // The owner's name is no slug for the receiver, nor the share id for the owner.
  EXPECT_TRUE(mdb_->GetServerAndUserInfo(c, "pg1").error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->GetServerAndUserInfo(a, "sh1").error().is(db::ErrNoRows));

  // A server without a report gives an empty model, not a null pointer or an error.
  auto none = mdb_->GetServerAndUserInfo(a, "empty");
  ASSERT_TRUE(none.ok()) << none.error().message();
  ASSERT_TRUE(none->Report);
  EXPECT_EQ(*none->Report, statora::Model{});

  // A stored document that is no report.
  sql("UPDATE servers SET report='{\"meta\": \"x\"}' WHERE name='empty'");
  LogCapture log;
  auto bad = mdb_->GetServerAndUserInfo(a, "empty");
  ASSERT_FALSE(bad.ok());
  auto lines = log.with("GetLastReport: json unmarshal failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GetLastReport: json unmarshal failed: " + bad.error().message());
}

TEST_F(ReportStoreTest, QueryTimeseries) {
  int64_t a = addUser("a@example.com", "key-a");
  int64_t b = addUser("b@example.com", "key-b");
  int64_t c = addUser("c@example.com", std::nullopt);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", testsupport::MakeReport({2, 1, 1, 1}, kAt, i)).ok());
  // The other account has a server of the same name with a sample at kAt + 540, which must show up
  // only in its own answer.
  ASSERT_TRUE(mdb_->InsertReport("key-b", "pg1", testsupport::MakeReport({2, 1, 1, 1}, kAt, 9)).ok());
  sql("INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('sh1', $1, 'c@example.com')",
      {serverID(a, "pg1")});

  // Gives the generator's value for this metric at step i: step 1 is 1000200 - 549 = 999651, step
  // 2 is 999751.
  auto xid = [](int i) { return static_cast<double>(1000000 + 100 * (i + 1) - 548 - 1); };
  // Bounds are inclusive.
  std::vector<util::json::Number> want = {kAt + 60, xid(1), kAt + 120, xid(2)};
  // The answer is one flat list in which times and values alternate, oldest first.
  EXPECT_EQ(mdb_->QueryTimeseries(a, "pg1", "", 1, kAt + 60, kAt + 120).value(), want);
  EXPECT_EQ(mdb_->QueryTimeseries(c, "sh1", "", 1, kAt + 60, kAt + 120).value(), want);
  EXPECT_EQ(mdb_->QueryTimeseries(b, "pg1", "", 1, kAt, kAt + 600).value(),
            (std::vector<util::json::Number>{kAt + 540, xid(9)}));
  std::vector<util::json::Number> empty;
  // A server or qualifier that is not found is no error here; the list is merely empty.
  EXPECT_EQ(mdb_->QueryTimeseries(c, "pg1", "", 1, kAt, kAt + 180).value(), empty);
  EXPECT_EQ(mdb_->QueryTimeseries(a, "pg1", "nope", 1, kAt, kAt + 180).value(), empty);
  EXPECT_EQ(mdb_->QueryTimeseries(a, "pg1", "db0", 28, kAt, kAt).value(),
            (std::vector<util::json::Number>{kAt, 200000.0}));
}

TEST_F(ReportStoreTest, PruneTimeseriesKeepsEachOwnersRetention) {
  int64_t a = addUser("a@example.com", "key-a");
  int64_t b = addUser("b@example.com", "key-b");
  // b keeps 100 days; a stays on the default, which has to lie between 29 and 40 days for the
  // counts below.
  sql("UPDATE users SET retention=100 WHERE id=$1", {b});
  // Pruning goes by the current time, so the reports are dated relative to now and not to kAt.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t day = 86400;
  for (const char* key : {"key-a", "key-b"}) {
    ASSERT_TRUE(mdb_->InsertReport(key, "pg1", smallReport(now - 40 * day)).ok());
    ASSERT_TRUE(mdb_->InsertReport(key, "pg1", smallReport(now - 29 * day)).ok());
  }
  ASSERT_TRUE(mdb_->InsertReport("key-a", "gone", smallReport(now - 40 * day)).ok());
  ASSERT_TRUE(mdb_->DeleteServer(a, "gone").ok());
  int64_t n = static_cast<int64_t>(db::ExtractMetrics(smallReport(0).get()).size());

  auto deleted = mdb_->PruneTimeseries();
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // Of the three sets that are 40 days old only that of a's pg1 goes: b's is within its 100 days,
  // and that of the deleted server has no owner.
  EXPECT_EQ(*deleted, n);
  EXPECT_TRUE(samplesAt(serverID(a, "pg1"), now - 40 * day).empty());
  EXPECT_EQ(samplesAt(serverID(a, "pg1"), now - 29 * day).size(), static_cast<size_t>(n));
  EXPECT_EQ(samplesAt(serverID(b, "pg1"), now - 40 * day).size(), static_cast<size_t>(n));
  // The samples of the deleted server have no owner and stay.
  EXPECT_EQ(count("SELECT count(*) FROM timeseries t JOIN series s ON s.id = t.series_id WHERE s.server_id IS NULL"), n);
  EXPECT_EQ(mdb_->PruneTimeseries().value(), 0);
}

TEST_F(ReportStoreTest, DeleteServer) {
  int64_t a = addUser("a@example.com", "key-a");
  int64_t b = addUser("b@example.com", "key-b");
  ASSERT_TRUE(mdb_->InsertReport("key-a", "pg1", smallReport(kAt)).ok());
  int64_t sid = serverID(a, "pg1");
  // b can see the server through a share but owns no pg1, so its attempt to delete it has to fail.
  sql("INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('sh1', $1, 'b@example.com')", {sid});
  int64_t series = count("SELECT count(*) FROM series");
  int64_t samples = count("SELECT count(*) FROM timeseries");

  LogCapture log;
  util::Error err = mdb_->DeleteServer(b, "pg1");
  EXPECT_TRUE(err.is(db::ErrNoRows));
  EXPECT_EQ(log.with("DeleteServer"),
            std::vector<std::string>{fmt::format("DeleteServer: no servers found with userID=[{}] server=[pg1]", b)});
  EXPECT_EQ(count("SELECT count(*) FROM servers"), 1);

  EXPECT_TRUE(mdb_->DeleteServer(a, "pg1").ok());
  EXPECT_EQ(count("SELECT count(*) FROM servers"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM server_shares"), 0);
  // The series lose their server but stay, and so do their samples.
  EXPECT_EQ(count("SELECT count(*) FROM series WHERE server_id IS NULL"), series);
  EXPECT_EQ(count("SELECT count(*) FROM timeseries"), samples);
  EXPECT_TRUE(mdb_->DeleteServer(a, "pg1").is(db::ErrNoRows));
}

}  // namespace
