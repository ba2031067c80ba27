// The browser API's chart series, statement history and top-k tables over
// real HTTP: answers, failures with their statuses and log lines, and the
// compressed answer.
#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/report_gen.h"
#include "webapi.h"

namespace {

using namespace webapitest;
using testsupport::LogCapture;
// A short name for the helper, so that a test can call stmt(...) as if it were a function of its
// own.
constexpr auto* stmt = &testsupport::reportStatement;

// Expected answers below spell this time out as 1718281500, and kT + 120 as 1718281620, so
// changing it means changing those literals too.
constexpr int64_t kT = 1718281500;  // 2024-06-13 12:25:00 UTC

// The fixture stores a few samples whose values differ from series to series, so a test can tell
// from the numbers alone which server and series an answer was read from.
class SeriesTest : public WebAPITest {
 protected:
  void SetUp() override {
    WebAPITest::SetUp();
    // The base setup may skip or fail, and the servers that the samples need may then not exist.
    if (IsSkipped() || HasFailure()) return;
    // Samples of metric 1 at kT, kT + 60, kT + 120 and kT + 180 are the reference times that the
    // statement history tests rely on.
    for (int i = 0; i < 4; i++) sample(alpha_, "", 1, kT + 60 * i, 1);
    sample(alpha_, "", 2, kT - 60, 7);  // before the window
    sample(alpha_, "", 2, kT, 10.5);
    sample(alpha_, "", 2, kT + 120, 11);
    // One second past the default window, which ends at kT + 3600. Were the bound off by one, the
    // value 12 would turn up in the answers.
    sample(alpha_, "", 2, kT + 3601, 12);  // after it
    sample(alpha_, "shop", 9, kT + 60, 3);
    sample(beta_, "", 2, kT + 60, 99);
  }
  // Each series is written as {server, {qualifier, metric}}. Without explicit bounds the window is
  // the hour from kT, which keeps the samples valued 7 and 12 out.
  json req(std::vector<std::pair<std::string, std::pair<std::string, int>>> series, int64_t from = kT,
           int64_t to = kT + 3600) {
    json s = json::array();
    for (auto& [server, qm] : series) s.push_back({{"server", server}, {"qual", qm.first}, {"metric", qm.second}});
    return {{"series", s}, {"from", from}, {"to", to}};
  }
};

TEST_F(SeriesTest, QueryTSGivesOneListPerSeriesInOrder) {
  LogCapture log;
  // No sample has the qualifier "x", so the last series must still answer with an empty list. That
  // keeps the lists aligned with the series of the request by position.
  auto r = call("queryts", req({{"alpha", {"", 2}}, {"alpha", {"shop", 9}}, {"beta", {"", 2}}, {"alpha", {"x", 2}}}),
                A.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Each list is flat, with time and value in turn: 10.5 at kT, then 11 at kT + 120.
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"data":[[1718281500,10.5,1718281620,11],[1718281560,3],
                                                           [1718281560,99],[]]})"));
  // The first check allows a single summary line for the whole request, not one per series. The
  // second pins its text, where the 3600 seconds read 1h0m0s.
  EXPECT_EQ(log.with("queryts: ").size(), 1u) << log.text();
  EXPECT_TRUE(log.with("queryts: 4 series, 1h0m0s range, 2 points: ").size() == 1) << log.text();
}

TEST_F(SeriesTest, QueryTSBoundsAreIncluded) {
  // With both bounds on the same second, a sample is found only if neither bound is exclusive.
  auto r = call("queryts", req({{"alpha", {"", 2}}}, kT + 120, kT + 120), A.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"data":[[1718281620,11]]})"));
}

TEST_F(SeriesTest, QueryTSThroughAShareAndForOthers) {
  // A server that the caller may not see answers 200 with an empty list, just like a series
  // without samples, so the status does not tell the two apart.
  const json want = json::parse(R"({"data":[[1718281500,10.5,1718281620,11]]})");
  const json none = json::parse(R"({"data":[[]]})");
  struct Case {
    std::string who, cookie, server;
    json want;
  } cases[] = {
      {"receiver by share id", B.cookie, shareB, want},
      {"type 2 by share id", D.cookie, shareD, want},
      {"receiver by the owner's name", B.cookie, "alpha", none},
      {"receiver by another's share id", B.cookie, shareD, none},
      {"stranger by name", C.cookie, "alpha", none},
      {"stranger by share id", C.cookie, shareB, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = call("queryts", req({{c.server, {"", 2}}}), c.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), c.want);
  }
}

// B owns a server named like the share it received: the slug names B's own
// server (it once named two and failed the request).
TEST_F(SeriesTest, QueryTSOwnServerNamedLikeAReceivedShare) {
  int64_t own = addServer(B.id, shareB);
  // The value 1 occurs in no metric 2 sample of "alpha", whose values in the window are 10.5 and
  // 11, so the answer shows which of the two servers was read.
  sample(own, "", 2, kT + 60, 1);
  auto r = call("queryts", req({{shareB, {"", 2}}}), B.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"data":[[1718281560,1]]})"));
  // The owner still reaches the shared server by its name.
  r = call("queryts", req({{"alpha", {"", 2}}}), A.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"data":[[1718281500,10.5,1718281620,11]]})"));
}

TEST_F(SeriesTest, QueryTSFailureKeepsTheListsReadBefore) {
  // Two series rows for one server, qualifier and metric: that series'
  // lookup fails in storage.
  int64_t broken = addServer(B.id, "broken");
  int64_t other = addServer(B.id, "bsrv");
  sample(other, "", 2, kT + 60, 5);
  // The unique constraint has to go first, or the database would refuse the second of the two
  // equal rows.
  sql("ALTER TABLE series DROP CONSTRAINT series_server_id_qualifier1_metric_key");
  sql("INSERT INTO series (server_id, qualifier1, metric) VALUES (" + std::to_string(broken) + ", '', 2), (" +
      std::to_string(broken) + ", '', 2)");
  LogCapture log;
  // The broken series stands between two readable ones, so the answer shows both what is kept and
  // where reading stops.
  auto r = call("queryts", req({{"bsrv", {"", 2}}, {"broken", {"", 2}}, {"bsrv", {"", 2}}}), B.cookie);
  EXPECT_EQ(r.status, 500);
  // Only the first list is there. The third series would have given the same one again, so its
  // absence shows that reading ends at the first failure.
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"data":[[1718281560,5]]})"));
  // The summary line belongs to success only.
  EXPECT_TRUE(log.with("queryts: ").empty()) << log.text();
}

TEST_F(SeriesTest, QueryTSCompressedWhenTheClientAcceptsGzip) {
  auto plain = call("queryts", req({{"alpha", {"", 2}}}), A.cookie);
  auto packed = call("queryts", req({{"alpha", {"", 2}}}), A.cookie, {"Accept-Encoding: gzip"});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  // The packed body arrives here still compressed, so the test unpacks it before comparing it with
  // the plain answer.
  EXPECT_EQ(testsupport::decompress(packed.body), plain.body);
}

TEST_F(SeriesTest, TimeRangeStmtsAnswersTheStorageRecord) {
  statora::Model m;
  // The statement of the database "other" must be left out, as the request asks for "shop".
  m.Statements = {stmt("shop", 1, "alice", "select 1"), stmt("other", 1, "bob", "select 2")};
  setReport(alpha_, m);
  const int64_t from = kT, to = kT + 180;  // reference samples at kT ... kT + 180
  // The samples are running totals, and the answer holds their growth over the range: calls 30 -
  // 10 = 20 and total time 400 - 100 = 300.
  for (auto [at, calls, total, rows] : {std::tuple{from, 10.0, 100.0, 5.0}, std::tuple{to, 30.0, 400.0, 25.0}}) {
    sample(alpha_, "shop/1", 59, at, calls);
    sample(alpha_, "shop/1", 60, at, total);
    sample(alpha_, "shop/1", 61, at, rows);
  }
  // The request reaches 30 seconds beyond the reference samples on both sides, yet the answer must
  // give the times of the first and last sample inside it.
  auto body = json{{"server", "alpha"}, {"db", "shop"}, {"from", from - 30}, {"to", to + 30}};
  auto r = call("timerangestmts", body, A.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = json::parse(r.body);
  EXPECT_EQ(got["from"], from);
  EXPECT_EQ(got["to"], to);
  ASSERT_EQ(got["stmts"].size(), 1u) << r.body;
  EXPECT_EQ(got["stmts"][0]["query"], "select 1");
  EXPECT_EQ(got["stmts"][0]["calls"], 20);
  EXPECT_EQ(got["stmts"][0]["total_time"], 300);

  // The receiver sees the same through the share; a stranger fails.
  body["server"] = shareB;
  auto viaShare = call("timerangestmts", body, B.cookie);
  EXPECT_EQ(viaShare.status, 200);
  EXPECT_EQ(viaShare.body, r.body);
}

TEST_F(SeriesTest, TimeRangeStmtsFailureAnswersZeroes) {
  setReport(alpha_, statora::Model{});
  // The first case asks from 7200 seconds before kT, where the earliest reference sample lies. The
  // second asks for a range that has samples, so only the caller's lack of access can make it
  // fail.
  struct Case {
    std::string why, cookie, server;
    int64_t from;
  } cases[] = {
      {"no report within an hour of from", A.cookie, "alpha", kT - 7200},
      {"a server the caller cannot see", C.cookie, "alpha", kT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LogCapture log;
    auto r = call("timerangestmts", json{{"server", c.server}, {"db", "shop"}, {"from", c.from}, {"to", kT + 180}},
                  c.cookie);
    EXPECT_EQ(r.status, 500);
    auto got = json::parse(r.body);
    EXPECT_EQ(got["from"], 0);
    EXPECT_EQ(got["to"], 0);
    // An absent, null or empty list is accepted, since empty() is also true for a JSON null.
    EXPECT_TRUE(!got.contains("stmts") || got["stmts"].empty()) << r.body;
    EXPECT_EQ(log.with("timerangestmts: db failed: ").size(), 1u) << log.text();
  }
}

statora::Table table(const std::string& db, const std::string& schema, const std::string& name) {
  statora::Table t;
  t.DBName = db;
  t.SchemaName = schema;
  t.Name = name;
  return t;
}

TEST_F(SeriesTest, TopKAnswersEntriesOrAFailure) {
  // The time is taken from the database's clock, which the DELETE further down also uses through
  // now().
  const int64_t now = std::stoll(sqlValue("SELECT extract(epoch from now())::bigint"));
  // The older time is ten minutes short of seven days ago, so it falls just inside a week's look
  // back.
  const int64_t weekAgo = now - 7 * 86400 + 600, recent = now - 600;
  statora::Model m;
  m.Tables = {table("shop", "public", "orders"), table("shop", "public", "items")};
  setReport(alpha_, m);
  for (int64_t at : {weekAgo, recent}) sample(alpha_, "", 1, at, 1);
  // Entries are ranked by growth and not by the latest value: orders grow by 5000 - 1000 = 4000
  // and items by 1500 - 1000 = 500.
  sample(alpha_, "shop.public.orders", 47, weekAgo, 1000);
  sample(alpha_, "shop.public.orders", 47, recent, 5000);
  sample(alpha_, "shop.public.items", 47, weekAgo, 1000);
  sample(alpha_, "shop.public.items", 47, recent, 1500);
  // A limit of 0 does not mean an empty answer: both tables are expected back.
  json body = {{"server", "alpha"}, {"what", 101}, {"db", "shop"}, {"schema", "(any)"}, {"order", 0},
               {"limit", 0},        {"predop", 0}, {"pred", ""}};

  auto r = call("topk", body, A.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = json::parse(r.body)["entries"];
  ASSERT_EQ(got.size(), 2u) << r.body;
  EXPECT_EQ(got[0]["name"], "orders");
  EXPECT_EQ(got[0]["metric"], 4000);
  EXPECT_EQ(got[1]["name"], "items");
  EXPECT_EQ(got[1]["metric"], 500);

  body["server"] = shareD;
  auto viaShare = call("topk", body, D.cookie);
  EXPECT_EQ(viaShare.status, 200);
  EXPECT_EQ(viaShare.body, r.body);

  // No report a week ago: storage fails.
  sql("DELETE FROM timeseries WHERE at < now() - '6 days'::interval");
  // The older samples, nearly seven days old, are now gone, while those from ten minutes ago
  // remain. The body still names the share of D, so it must be set back for the owner.
  body["server"] = "alpha";
  LogCapture log;
  auto failed = call("topk", body, A.cookie);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(log.with("topk: db failed: no notBefore time ").size(), 1u) << log.text();
}

}  // namespace
