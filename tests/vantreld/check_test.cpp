/*
 * Builds small Models by hand, runs checkRules on them and compares the statuses returned for each
 * alerting rule; the unit, truncation and filter helpers are also tested directly. In the
 * table-driven tests a Case pairs a setup function with one rule and the statuses wanted, and
 * runCases feeds that rule alone to checkRules. A status is -1 when a rule cannot be judged, 0
 * when it holds and 1 when it is breached. A breached rule yields one entry per offending object
 * in model order, except for server-wide rules, which yield one entry. Both other outcomes yield a
 * single entry without object names.
 */
#include "vantreld/alerting/check.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "util/log.h"

using api::AlertingRule;
using api::AlertingRuleStatus;
using api::Filter;
using statora::Model;
using vantreld::checkRules;

namespace {

using Statuses = std::vector<AlertingRuleStatus>;

AlertingRuleStatus withStatus(int64_t code) {
  AlertingRuleStatus s;
  s.Status = code;
  return s;
}
// Expected when a rule has nothing to judge: the data is absent or invalid, the filter leaves no
// object, or the unit belongs to the wrong family, such as a time unit on a size rule.
AlertingRuleStatus NA() { return withStatus(-1); }
AlertingRuleStatus OK() { return withStatus(0); }
// A breach carries the measured value, not the threshold, and the unit of that value. Plain counts
// leave the unit empty.
AlertingRuleStatus B(double v, std::string units = "") {
  auto s = withStatus(1);
  s.Value = v;
  s.Units = std::move(units);
  return s;
}
AlertingRuleStatus BDb(std::string db, double v, std::string units = "") {
  auto s = B(v, std::move(units));
  s.Database = std::move(db);
  return s;
}
// The database stands in its own field, so the table is expected with its schema only, as in
// "public.a".
AlertingRuleStatus BTable(std::string db, std::string table, double v, std::string units) {
  auto s = BDb(std::move(db), v, std::move(units));
  s.Table = std::move(table);
  return s;
}
AlertingRuleStatus BTs(std::string ts, double v, std::string units) {
  auto s = B(v, std::move(units));
  s.Tablespace = std::move(ts);
  return s;
}
// Statement times are expected in seconds whatever unit the rule uses, so a two-minute rule still
// reports 120.001 seconds.
AlertingRuleStatus BQuery(std::string q, double v) {
  auto s = B(v, "seconds");
  s.Query = std::move(q);
  return s;
}

// The second value comes last because few rules need it. Callers that set it without a filter must
// pass std::nullopt in between, as the rule 11 cases do.
AlertingRule rule(int64_t type, double v1, int64_t unit1 = 0, std::optional<Filter> f = std::nullopt,
                  double v2 = 0) {
  AlertingRule r;
  r.RuleType = type;
  r.Value1 = v1;
  r.Unit1 = unit1;
  r.Filter = std::move(f);
  r.Value2 = v2;
  return r;
}

// Filter type 1 tests the name with a predicate: 1 contains, 2 does not contain, 3 starts with, 4
// ends with, 5 equals, 6 differs.
Filter nameFilter(int64_t pred, std::string v) { return {1, pred, std::move(v)}; }

constexpr int64_t kAt = 1577934245;  // report time

// The rule is stored by value and the setup as a function, so that a case can be listed first and
// run later. A null setup leaves the Model at its defaults apart from the report time.
struct Case {
  std::string name;
  std::function<void(Model&)> setup;
  AlertingRule rule;
  Statuses want;
};

// Each case gets a new Model, so nothing carries over from one to the next. The ASSERT checks
// return from this function on failure, which guards the indexing below them but also skips the
// remaining cases; the EXPECT checks only record the failure and go on.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Model m;
    // Set before the setup runs. Ages are measured from this fixed time and not from the clock, so
    // kAt - 600 is ten minutes old on every run.
    m.Metadata.At = kAt;
    if (c.setup) c.setup(m);
    api::AlertSettings s;
    s.Rules = {c.rule};
    auto got = checkRules(m, s);
    EXPECT_EQ(got.Version, 1) << c.name;
    ASSERT_EQ(got.RuleStatus.size(), 1u) << c.name;
    const Statuses& list = got.RuleStatus[0];
    ASSERT_EQ(list.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& g = list[i];
      const auto& w = c.want[i];
      EXPECT_EQ(g.Status, w.Status) << c.name << " #" << i;
      // Ratios and unit conversions may be off in the last bits, so this comparison tolerates a
      // few units in the last place.
      EXPECT_DOUBLE_EQ(g.Value, w.Value) << c.name << " #" << i;
      EXPECT_EQ(g.Units, w.Units) << c.name << " #" << i;
      EXPECT_EQ(g.Database, w.Database) << c.name << " #" << i;
      EXPECT_EQ(g.Table, w.Table) << c.name << " #" << i;
      EXPECT_EQ(g.Tablespace, w.Tablespace) << c.name << " #" << i;
      EXPECT_EQ(g.Query, w.Query) << c.name << " #" << i;
      // Two equal infinities would pass the comparison above, so finiteness is checked separately
      // to catch a division by zero.
      EXPECT_TRUE(std::isfinite(g.Value)) << c.name << " #" << i;
    }
  }
}

statora::Database db(std::string name) {
  statora::Database d;
  d.Name = std::move(name);
  return d;
}

statora::Table table(std::string dbn, std::string schema, std::string name) {
  statora::Table t;
  t.DBName = std::move(dbn);
  t.SchemaName = std::move(schema);
  t.Name = std::move(name);
  return t;
}

// A zero xactStart stands for a backend without a transaction start time, which the
// long-transaction rule must not count as extremely old.
statora::Backend backend(std::string waitType, std::string wait, std::string state, int64_t xactStart = 0) {
  statora::Backend b;
  b.WaitEventType = std::move(waitType);
  b.WaitEvent = std::move(wait);
  b.State = std::move(state);
  b.XactStart = xactStart;
  return b;
}

}  // namespace

// Byte units run from 0 to 5 and time units from 101 to 104, so one integer field can hold either
// and a unit from the wrong family is detectable. Unit 0 is a valid byte unit with factor zero,
// whereas 6 and -1 give no factor at all. The name lookups return an empty string instead of
// failing for a unit outside their family.
TEST(CheckUnits, FactorsNamesAndTruncation) {
  EXPECT_EQ(vantreld::byteFactor(0), 0.0);
  EXPECT_EQ(vantreld::byteFactor(4), 1073741824.0);
  EXPECT_EQ(vantreld::byteFactor(5), 1099511627776.0);
  EXPECT_FALSE(vantreld::byteFactor(6).has_value());
  EXPECT_FALSE(vantreld::byteFactor(-1).has_value());
  EXPECT_EQ(vantreld::timeFactor(101), 1.0);
  EXPECT_EQ(vantreld::timeFactor(104), 86400.0);
  EXPECT_FALSE(vantreld::timeFactor(100).has_value());
  EXPECT_FALSE(vantreld::timeFactor(105).has_value());
  EXPECT_EQ(vantreld::byteUnitName(3), "MiB");
  EXPECT_EQ(vantreld::byteUnitName(0), "");
  EXPECT_EQ(vantreld::byteUnitName(102), "");
  EXPECT_EQ(vantreld::timeUnitName(102), "minutes");
  EXPECT_EQ(vantreld::timeUnitName(3), "");

  // Converting a double outside the int64_t range is undefined in C++, so the limits have to be
  // handled before the cast. The literal 9223372036854775808.0 is 2^63, one more than kMax, and
  // must saturate. Truncation goes towards zero, so -1.9 becomes -1. NaN becomes kMax, a threshold
  // that no count can exceed.
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct {
    double in;
    int64_t want;
  } cases[] = {
      {10.9, 10}, {-1.9, -1}, {0, 0}, {9.2e18, 9200000000000000000},
      {1e19, kMax}, {9223372036854775808.0, kMax}, {-1e19, kMin}, {1e300, kMax},
      {INFINITY, kMax}, {-INFINITY, kMin}, {NAN, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(vantreld::truncToInt64(c.in), c.want) << c.in;
}

// No filter and filter type 0 both accept any name, whatever predicate is set. Types 2 and 3
// reject here even when the value equals the name, since a plain name has no database part to
// test. The suffix that is longer than the name must give false and not read before the start of
// the string.
TEST(CheckFilters, MatchFilter) {
  struct {
    std::optional<Filter> f;
    std::string name;
    bool want;
  } cases[] = {
      {std::nullopt, "anything", true},
      {Filter{0, 9, "x"}, "anything", true},
      {nameFilter(1, "sho"), "shop", true},
      {nameFilter(1, "Sho"), "shop", false},  // case-sensitive
      {nameFilter(2, "sho"), "shop", false},
      {nameFilter(2, "sho"), "postgres", true},
      {nameFilter(3, "sh"), "shop", true},
      {nameFilter(3, "op"), "shop", false},
      {nameFilter(4, "op"), "shop", true},
      {nameFilter(4, "longer-than-name"), "shop", false},
      {nameFilter(5, "shop"), "shop", true},
      {nameFilter(5, "sho"), "shop", false},
      {nameFilter(6, "shop"), "shop", false},
      {Filter{2, 0, "shop"}, "shop", false},
      {Filter{3, 1, "shop"}, "shop", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vantreld::matchFilter(c.name, c.f), c.want)
        << c.name << " type " << (c.f ? c.f->FilterType : -1) << " pred " << (c.f ? c.f->Predicate : -1);
}

// Type 1 predicates see the table as database.schema.table. The trailing dot in "db1.public." is
// what keeps schema public2 out, since "db1.public" alone would be a prefix of both. Type 2
// compares the database name, case included, and needs no predicate. An unknown type such as 4
// matches nothing.
TEST(CheckFilters, MatchTableFilter) {
  auto t1 = table("db1", "public", "orders");
  auto t2 = table("db1", "public2", "orders");
  auto t3 = table("db2", "public", "orders");
  struct {
    std::optional<Filter> f;
    statora::Table t;
    bool want;
  } cases[] = {
      {std::nullopt, t1, true},
      {Filter{0, 0, ""}, t1, true},
      {nameFilter(3, "db1.public."), t1, true},
      {nameFilter(3, "db1.public."), t2, false},
      {nameFilter(3, "db1.public."), t3, false},
      {nameFilter(5, "db1.public.orders"), t1, true},
      {nameFilter(4, ".orders"), t3, true},
      {nameFilter(1, "public"), t2, true},
      {Filter{2, 0, "db1"}, t1, true},
      {Filter{2, 0, "db1"}, t3, false},
      {Filter{2, 0, "DB1"}, t1, false},
      {Filter{4, 1, "db1"}, t1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vantreld::matchTableFilter(c.t, c.f), c.want) << c.t.DBName << "." << c.t.SchemaName;
}

TEST(CheckRules, NoRules) {
  auto got = checkRules(Model{}, api::AlertSettings{});
  EXPECT_EQ(got.Version, 1);
  EXPECT_TRUE(got.RuleStatus.empty());
}

// Rule type 1 appears twice with different thresholds to show that results go by position in the
// rule list and not by type. With 11 WAL files, 10.9 is truncated to 10 and breached, while 20 is
// not. The statement rule has no statements to look at, yet still yields one entry with -1, so
// positions stay aligned.
TEST(CheckRules, OneListPerRuleInOrder) {
  Model m;
  m.Metadata.At = kAt;
  m.WALCount = 11;
  api::AlertSettings s;
  s.Rules = {rule(1, 10.9), rule(2, 0), rule(1, 20), rule(401, 1, 101)};
  m.WALReadyCount = 3;
  auto got = checkRules(m, s);
  // Must be an ASSERT, since the lines below index the list without a further check.
  ASSERT_EQ(got.RuleStatus.size(), 4u);
  EXPECT_EQ(got.RuleStatus[0][0].Status, 1);
  EXPECT_EQ(got.RuleStatus[1][0].Status, 1);
  EXPECT_EQ(got.RuleStatus[1][0].Value, 3);
  EXPECT_EQ(got.RuleStatus[2][0].Status, 0);
  EXPECT_EQ(got.RuleStatus[3][0].Status, -1);
}

// Filtered statement rules of one check each match against every statement's
// own query, whatever the rules before them matched.
TEST(CheckRules, SeveralFilteredStatementRules) {
  Model m;
  m.Metadata.At = kAt;
  // With one call the mean equals the maximum, so the same statements serve both rule 401, which
  // looks at the maximum, and rule 402, which looks at the mean.
  auto stmt = [](std::string q, double maxMs) {
    statora::Statement st;
    st.Query = std::move(q);
    st.MaxTime = maxMs;
    st.TotalTime = maxMs;
    st.Calls = 1;
    return st;
  };
  m.Statements = {stmt("SELECT * FROM Orders", 5000), stmt("update STOCK set n = 1", 9000),
                  stmt("select 1", 7000)};
  api::AlertSettings s;
  // Filters and queries differ in letter case on purpose. The last filter matches both selects,
  // but only the one of 7000 ms is above 6 seconds; the one of 5000 ms is not.
  s.Rules = {rule(401, 2, 101, nameFilter(1, "orders")), rule(402, 2, 101, nameFilter(1, "Stock")),
             rule(401, 2, 101, nameFilter(1, "nothing")), rule(401, 6, 101, nameFilter(1, "SELECT"))};
  auto got = checkRules(m, s);
  ASSERT_EQ(got.RuleStatus.size(), 4u);
  ASSERT_EQ(got.RuleStatus[0].size(), 1u);
  EXPECT_EQ(got.RuleStatus[0][0].Query, "SELECT * FROM Orders");
  ASSERT_EQ(got.RuleStatus[1].size(), 1u);
  EXPECT_EQ(got.RuleStatus[1][0].Query, "update STOCK set n = 1");
  EXPECT_EQ(got.RuleStatus[1][0].Value, 9);
  ASSERT_EQ(got.RuleStatus[2].size(), 1u);
  EXPECT_EQ(got.RuleStatus[2][0].Status, -1);
  ASSERT_EQ(got.RuleStatus[3].size(), 1u);
  EXPECT_EQ(got.RuleStatus[3][0].Query, "select 1");
}

TEST(CheckRules, UnknownTypeWarnsAndIsNotApplicable) {
  std::ostringstream out;
  // Has to exist before checkRules runs, so that the warning ends up in out.
  util::log::Capture cap(out);
  api::AlertSettings s;
  s.Rules = {rule(1005, 1), rule(1, 0)};
  Model m;
  m.WALCount = 1;
  auto got = checkRules(m, s);
  ASSERT_EQ(got.RuleStatus.size(), 2u);
  ASSERT_EQ(got.RuleStatus[0].size(), 1u);
  EXPECT_EQ(got.RuleStatus[0][0].Status, -1);
  EXPECT_EQ(got.RuleStatus[1][0].Status, 1);  // later rules still evaluated
  EXPECT_NE(out.str().find("warning: unknown rule type 1005 in rules"), std::string::npos) << out.str();
}

// Covers the rules that judge the server as a whole, types 1 to 13. Breaches here are strict: a
// value equal to the threshold is still fine, as with 10 WAL files against 10.9 truncated to 10.
TEST(CheckRules, ServerWide) {
  // Each of these builders returns a closure that owns copies of its arguments, because runCases
  // calls it long after the temporaries in the table are gone.
  auto slots = [](std::vector<bool> active) {
    return [active](Model& m) {
      for (bool a : active) {
        statora::ReplicationSlot s;
        s.Active = a;
        m.ReplicationSlots.push_back(s);
      }
    };
  };
  // The loop runs over write, so flush and replay must be at least as long. Rules 4 to 6 report
  // the first standby over the limit and not the worst: with write lags 1000, 2000 and 3000
  // against 1 KiB, the result is 2000.
  auto lags = [](std::vector<int64_t> write, std::vector<int64_t> flush, std::vector<int64_t> replay) {
    return [=](Model& m) {
      for (size_t i = 0; i < write.size(); ++i) {
        statora::ReplicationOut o;
        o.WriteLag = write[i];
        o.FlushLag = flush[i];
        o.ReplayLag = replay[i];
        m.ReplicationOutgoing.push_back(o);
      }
    };
  };
  // The positions are hexadecimal, so 0/3000000 minus 0/2000000 is 0x1000000, or 16777216 bytes.
  // That is above 10 MiB but exactly 16 MiB, hence no breach there. Rule 8 takes the age of the
  // last replayed transaction, but equal positions count as no delay even when that transaction is
  // 5000 seconds old, since an idle primary sends nothing to replay.
  auto lsns = [](std::string recv, std::string replay, int64_t replayTs = 0) {
    return [=](Model& m) {
      m.LastWALReceiveLSN = recv;
      m.LastWALReplayLSN = replay;
      m.LastXActReplayTimestamp = replayTs;
    };
  };
  // Rule 9 counts Lock waits of any event, and the "waiting" type only together with the "waiting"
  // event, so the five backends listed give 3. Rule 10 counts both idle-in-transaction states, the
  // aborted one included, but not plain idle.
  auto backends = [](std::vector<statora::Backend> bs) {
    return [=](Model& m) { m.Backends = bs; };
  };
  // Rule 11 has two thresholds: the first is an age, the second the number of transactions allowed
  // beyond it. Ages of 100, 700 and 601 seconds against ten minutes give 2, which is above 1. An
  // empty backend list is fine for this rule but not applicable for rule 9. Rule 12 takes its
  // threshold in billions: 1500000000 - 400000000 = 1100000000 breaches 1 but not 1.2.
  std::vector<Case> cases = {
      {"1 breach above truncated threshold", [](Model& m) { m.WALCount = 11; }, rule(1, 10.9), {B(11)}},
      {"1 equal is OK", [](Model& m) { m.WALCount = 10; }, rule(1, 10.9), {OK()}},
      {"1 negative count", [](Model& m) { m.WALCount = -1; }, rule(1, 0), {NA()}},
      {"1 huge threshold saturates", [](Model& m) { m.WALCount = 5; }, rule(1, 1e300), {OK()}},
      {"2 breach", [](Model& m) { m.WALReadyCount = 4; }, rule(2, 3), {B(4)}},
      {"2 negative", [](Model& m) { m.WALReadyCount = -1; }, rule(2, 3), {NA()}},
      {"3 no slots", nullptr, rule(3, 0), {NA()}},
      {"3 inactive slots", slots({false, true, false}), rule(3, 1), {B(2)}},
      {"3 inactive at threshold", slots({false, true, false}), rule(3, 2), {OK()}},
      {"4 first standby over", lags({1000, 2000, 3000}, {0, 0, 0}, {0, 0, 0}), rule(4, 1, 2), {B(2000, "bytes")}},
      {"5 flush lag", lags({0, 0}, {10, 2048}, {0, 0}), rule(5, 1, 2), {B(2048, "bytes")}},
      {"6 replay lag none over", lags({0, 0}, {0, 0}, {1024, 5}), rule(6, 1, 2), {OK()}},
      {"4 no standbys", nullptr, rule(4, 1, 2), {NA()}},
      {"4 unit outside bytes", lags({5000}, {0}, {0}), rule(4, 1, 102), {NA()}},
      {"7 breach", lsns("0/3000000", "0/2000000"), rule(7, 10, 3), {B(16777216, "bytes")}},
      {"7 equal threshold", lsns("0/3000000", "0/2000000"), rule(7, 16, 3), {OK()}},
      {"7 invalid position", lsns("", "0/2000000"), rule(7, 10, 3), {NA()}},
      {"7 bad unit", lsns("0/3000000", "0/2000000"), rule(7, 10, 101), {NA()}},
      {"8 positions equal gives 0", lsns("1/0", "1/0", kAt - 5000), rule(8, 0, 101), {OK()}},
      {"8 replay behind", lsns("1/10", "1/0", kAt - 600), rule(8, 9, 102), {B(600, "seconds")}},
      {"8 replay behind within limit", lsns("1/10", "1/0", kAt - 600), rule(8, 10, 102), {OK()}},
      {"8 replay timestamp ahead of report", lsns("1/10", "1/0", kAt + 50), rule(8, 0, 101), {OK()}},
      {"8 invalid", lsns("1/10", "x"), rule(8, 0, 101), {NA()}},
      {"8 bad unit", lsns("1/10", "1/0"), rule(8, 0, 3), {NA()}},
      {"9 no backends", nullptr, rule(9, 0), {NA()}},
      {"9 waiting backends",
       backends({backend("Lock", "relation", "active"), backend("Lock", "tuple", "active"),
                 backend("waiting", "waiting", "active"), backend("waiting", "other", "active"),
                 backend("LWLock", "WALWrite", "active")}),
       rule(9, 2), {B(3)}},
      {"10 idle in transaction",
       backends({backend("", "", "idle in transaction"), backend("", "", "idle in transaction (aborted)"),
                 backend("", "", "idle"), backend("", "", "active")}),
       rule(10, 1), {B(2)}},
      {"10 none", backends({backend("", "", "idle")}), rule(10, 0), {OK()}},
      {"11 no backends is OK", nullptr, rule(11, 10, 102, std::nullopt, 0), {OK()}},
      {"11 long transactions",
       backends({backend("", "", "active", kAt - 100), backend("", "", "active", kAt - 700),
                 backend("", "", "active", 0), backend("", "", "active", kAt - 601)}),
       rule(11, 10, 102, std::nullopt, 1), {B(2)}},
      {"11 at threshold count", backends({backend("", "", "active", kAt - 700)}),
       rule(11, 10, 102, std::nullopt, 1), {OK()}},
      {"11 bad unit", backends({backend("", "", "active", kAt - 700)}), rule(11, 10, 0), {NA()}},
      {"12 breach", [](Model& m) { m.NextXid = 1500000000; m.OldestXid = 400000000; }, rule(12, 1), {B(1100000000)}},
      {"12 below", [](Model& m) { m.NextXid = 1500000000; m.OldestXid = 400000000; }, rule(12, 1.2), {OK()}},
      {"12 no xid", [](Model& m) { m.NextXid = 1500000000; }, rule(12, 1), {NA()}},
      {"13 checkpoint within 10 minutes", [](Model& m) { m.CheckpointTime = kAt - 600; }, rule(13, 10, 102), {OK()}},
      {"13 checkpoint older than 9 minutes", [](Model& m) { m.CheckpointTime = kAt - 600; }, rule(13, 9, 102),
       {B(600, "seconds")}},
      {"13 no checkpoint time", nullptr, rule(13, 9, 102), {NA()}},
      {"13 bad unit", [](Model& m) { m.CheckpointTime = kAt - 600; }, rule(13, 9, 2), {NA()}},
  };
  runCases(cases);
}

// Covers the per-database rules, types 101 to 107. Databases that cannot be judged are skipped,
// and the rule becomes not applicable only when none is left.
TEST(CheckRules, Databases) {
  auto dbs = [](std::vector<statora::Database> d) { return [=](Model& m) { m.Databases = d; }; };
  // Rule 102 reports backends as a share of the connection limit: 45 of 50 is 90%, above 80. A
  // limit of -1 means unlimited in PostgreSQL, so there is no share to compute and the database is
  // skipped.
  auto withBackends = [](std::string n, int64_t backends, int64_t limit = 0) {
    auto d = db(std::move(n));
    d.NumBackends = backends;
    d.DatConnLimit = limit;
    return d;
  };
  // Rule 103 is breached below its threshold: 90 commits and 10 rollbacks give 90%, under 95. A
  // database without rollbacks is not judged.
  auto xacts = [](std::string n, int64_t commit, int64_t rollback) {
    auto d = db(std::move(n));
    d.XactCommit = commit;
    d.XactRollback = rollback;
    return d;
  };
  auto frozen = [](std::string setting, std::vector<int64_t> ages) {
    return [=](Model& m) {
      // Indexing the map would create the entry, so the guard is needed to test a setting that is
      // absent altogether.
      if (!setting.empty()) m.Settings["autovacuum_freeze_max_age"].Setting = setting;
      for (size_t i = 0; i < ages.size(); ++i) {
        auto d = db("db" + std::to_string(i));
        // Rule 104 divides this age by the setting: 190000000 of 200000000 is 95%. A setting that
        // is zero or not a number cannot serve as divisor, and an age of zero is not judged.
        d.AgeDatFrozenXid = ages[i];
        m.Databases.push_back(d);
      }
    };
  };
  // A size of -1 stands for unknown and is skipped. A database of exactly 1 GiB does not breach a
  // limit of 1 GiB.
  auto sized = [](std::string n, int64_t size) {
    auto d = db(std::move(n));
    d.Size = size;
    return d;
  };
  // The hit ratio is hits over hits plus reads, and falling below the threshold is the breach: 80
  // and 20 give 80%, under 90. With 5 and -5 the sum is zero, so that case makes sure no infinite
  // value comes out.
  auto blocks = [](std::string n, int64_t hit, int64_t read) {
    auto d = db(std::move(n));
    d.BlksHit = hit;
    d.BlksRead = read;
    return d;
  };
  const int64_t GiB = 1073741824;
  std::vector<Case> cases = {
      {"101 filter matches nothing", dbs({withBackends("shop", 50)}), rule(101, 10, 0, nameFilter(5, "crm")), {NA()}},
      {"101 all below", dbs({withBackends("shop", 5), withBackends("crm", 10)}), rule(101, 10.5), {OK()}},
      {"101 two breaches in order",
       dbs({withBackends("shop", 50), withBackends("crm", 3), withBackends("postgres", 11)}), rule(101, 10),
       {BDb("shop", 50), BDb("postgres", 11)}},
      {"101 filter excludes", dbs({withBackends("shop", 50), withBackends("shop_test", 60)}),
       rule(101, 10, 0, nameFilter(2, "test")), {BDb("shop", 50)}},
      {"101 no databases", nullptr, rule(101, 10), {NA()}},
      {"102 connection share", dbs({withBackends("shop", 45, 50), withBackends("crm", 99, -1)}), rule(102, 80),
       {BDb("shop", 90, "%")}},
      {"102 no limits", dbs({withBackends("crm", 99, -1)}), rule(102, 80), {NA()}},
      {"103 commits without rollbacks", dbs({xacts("shop", 100, 0)}), rule(103, 99), {NA()}},
      {"103 commit ratio low", dbs({xacts("shop", 90, 10), xacts("crm", 999, 1)}), rule(103, 95),
       {BDb("shop", 90, "%")}},
      {"103 commit ratio fine", dbs({xacts("crm", 999, 1)}), rule(103, 95), {OK()}},
      {"104 no setting", frozen("", {190000000}), rule(104, 90), {NA()}},
      {"104 unparsable setting", frozen("lots", {190000000}), rule(104, 90), {NA()}},
      {"104 zero setting", frozen("0", {190000000}), rule(104, 90), {NA()}},
      {"104 breach", frozen("200000000", {190000000, 1000, 0}), rule(104, 90), {BDb("db0", 95, "%")}},
      {"104 no ages", frozen("200000000", {0}), rule(104, 90), {NA()}},
      {"105 size", dbs({sized("shop", 2 * GiB), sized("crm", GiB), sized("gone", -1)}), rule(105, 1, 4),
       {BDb("shop", 2.0 * GiB, "bytes")}},
      {"105 unit outside bytes", dbs({sized("shop", 2 * GiB)}), rule(105, 1, 101), {NA()}},
      {"105 only unknown sizes", dbs({sized("gone", -1)}), rule(105, 1, 4), {NA()}},
      {"106 disabled triggers per database",
       [](Model& m) {
         m.Databases = {db("shop"), db("crm")};
         // Triggers are tied to databases by name. Two for shop exceed the threshold of 1 and one
         // for crm only equals it, while "other" is not among the databases and adds no entry.
         for (auto n : {"shop", "shop", "crm", "other"}) {
           statora::Trigger t;
           t.DBName = n;
           m.DisabledTriggers.push_back(t);
         }
       },
       rule(106, 1), {BDb("shop", 2)}},
      {"106 none", dbs({db("shop")}), rule(106, 0), {OK()}},
      {"107 no hits", dbs({blocks("shop", 0, 100)}), rule(107, 90), {NA()}},
      {"107 cache hit ratio", dbs({blocks("shop", 80, 20), blocks("crm", 99, 1)}), rule(107, 90),
       {BDb("shop", 80, "%")}},
      {"107 negative reads give no number", dbs({blocks("shop", 5, -5)}), rule(107, 90), {NA()}},
  };
  runCases(cases);
}

// Covers the per-table rules, types 201 to 208, including both ways of filtering: by database name
// and by the full dotted name.
TEST(CheckRules, Tables) {
  auto tables = [](std::vector<statora::Table> t) { return [=](Model& m) { m.Tables = t; }; };
  // The argument order is not the rule order: 201 reads the autovacuum time, 202 autoanalyze, 203
  // vacuum and 204 analyze. Zero means it never happened, and such a table is skipped and not
  // treated as infinitely stale. An age of 60 seconds equals one minute and is fine, 61 is a
  // breach.
  auto vac = [](std::string n, int64_t lastAutovac, int64_t lastVac = 0, int64_t lastAutoan = 0, int64_t lastAn = 0) {
    auto t = table("db1", "public", std::move(n));
    t.LastAutovacuum = lastAutovac;
    t.LastVacuum = lastVac;
    t.LastAutoanalyze = lastAutoan;
    t.LastAnalyze = lastAn;
    return t;
  };
  // Bloat of -1 is unknown and skipped. Rule 206 divides bloat by size, so a table of size zero is
  // skipped too; 30 of 100 gives 30%, above 20. Rule 207 looks at the size alone: 5000 bytes
  // exceed 4 KiB, which is 4096.
  auto bloat = [](std::string dbn, std::string n, int64_t bl, int64_t size) {
    auto t = table(std::move(dbn), "public", std::move(n));
    t.Bloat = bl;
    t.Size = size;
    return t;
  };
  // Rule 208 adds up heap, toast and toast index blocks: hits 50 + 20 + 10 = 80 and reads 10 + 5 +
  // 5 = 20 give 80%. Ordinary index reads are left out; counting the 1000000 in that case would
  // push the ratio close to zero.
  auto io = [](std::string n, int64_t heapHit, int64_t heapRead, int64_t toastHit, int64_t toastRead,
               int64_t tidxHit, int64_t tidxRead, int64_t idxRead) {
    auto t = table("db1", "public", std::move(n));
    t.HeapBlksHit = heapHit;
    t.HeapBlksRead = heapRead;
    t.ToastBlksHit = toastHit;
    t.ToastBlksRead = toastRead;
    t.TidxBlksHit = tidxHit;
    t.TidxBlksRead = tidxRead;
    t.IdxBlksRead = idxRead;
    return t;
  };
  const int64_t day = 86400;
  std::vector<Case> cases = {
      {"201 never autovacuumed", tables({vac("a", 0), vac("b", 0)}), rule(201, 1, 104), {NA()}},
      {"201 stale autovacuum", tables({vac("a", kAt - 3 * day), vac("b", kAt - day / 2), vac("c", 0)}),
       rule(201, 2, 104), {BTable("db1", "public.a", 3.0 * day, "seconds")}},
      {"201 bad unit", tables({vac("a", kAt - 3 * day)}), rule(201, 2, 4), {NA()}},
      {"202 autoanalyze", tables({vac("a", 0, 0, kAt - 7200)}), rule(202, 1, 103),
       {BTable("db1", "public.a", 7200, "seconds")}},
      {"203 vacuum", tables({vac("a", 0, kAt - 60)}), rule(203, 1, 102), {OK()}},
      {"204 analyze", tables({vac("a", 0, 0, 0, kAt - 61)}), rule(204, 1, 102),
       {BTable("db1", "public.a", 61, "seconds")}},
      {"205 bloat bytes", tables({bloat("db1", "a", 2048, 10000), bloat("db1", "b", -1, 5)}), rule(205, 1, 2),
       {BTable("db1", "public.a", 2048, "bytes")}},
      {"205 unknown bloat only", tables({bloat("db1", "b", -1, 5)}), rule(205, 1, 2), {NA()}},
      {"205 bad unit", tables({bloat("db1", "a", 2048, 10000)}), rule(205, 1, 0 + 6), {NA()}},
      {"206 bloat share", tables({bloat("db1", "a", 30, 100), bloat("db1", "b", 10, 100), bloat("db1", "c", 5, 0)}),
       rule(206, 20), {BTable("db1", "public.a", 30, "%")}},
      {"206 no sizes", tables({bloat("db1", "c", 5, 0)}), rule(206, 20), {NA()}},
      {"207 size with db filter", tables({bloat("db1", "a", 0, 5000), bloat("db2", "a", 0, 5000)}),
       rule(207, 4, 2, Filter{2, 0, "db2"}), {BTable("db2", "public.a", 5000, "bytes")}},
      {"207 name filter", tables({bloat("db1", "a", 0, 5000), bloat("db1", "ab", 0, 5000)}),
       rule(207, 4, 2, nameFilter(5, "db1.public.ab")), {BTable("db1", "public.ab", 5000, "bytes")}},
      {"208 no block reads", tables({io("a", 100, 0, 0, 0, 0, 0, 500)}), rule(208, 90), {NA()}},
      {"208 heap, toast and toast index only", tables({io("a", 50, 10, 20, 5, 10, 5, 1000000)}), rule(208, 90),
       {BTable("db1", "public.a", 80, "%")}},
      {"208 fine", tables({io("a", 990, 10, 0, 0, 0, 0, 0)}), rule(208, 90), {OK()}},
  };
  runCases(cases);
}

// Covers the tablespace rules, types 301 to 303. Size is breached above its limit, but free space
// and free inodes are breached below theirs.
TEST(CheckRules, Tablespaces) {
  // Rules 302 and 303 work out what is free from used and total: 95 of 100 used leaves 5%, under
  // 10, and 99 of 100 inodes leaves 1%, under 2. Usage beyond the total, or a total of zero, makes
  // the tablespace impossible to judge, so no negative share is reported.
  auto ts = [](std::string n, int64_t size, int64_t used, int64_t total, int64_t iused, int64_t itotal) {
    statora::Tablespace t;
    t.Name = std::move(n);
    t.Size = size;
    t.DiskUsed = used;
    t.DiskTotal = total;
    t.InodesUsed = iused;
    t.InodesTotal = itotal;
    return t;
  };
  auto spaces = [](std::vector<statora::Tablespace> t) { return [=](Model& m) { m.Tablespaces = t; }; };
  std::vector<Case> cases = {
      {"301 size", spaces({ts("pg_default", 3 << 20, 0, 0, 0, 0), ts("fast", 1 << 20, 0, 0, 0, 0)}),
       rule(301, 2, 3), {BTs("pg_default", 3 << 20, "bytes")}},
      {"301 bad unit", spaces({ts("pg_default", 3 << 20, 0, 0, 0, 0)}), rule(301, 2, 104), {NA()}},
      {"301 filter", spaces({ts("pg_default", 3 << 20, 0, 0, 0, 0)}), rule(301, 2, 3, nameFilter(3, "pg_g")), {NA()}},
      {"302 used beyond total", spaces({ts("a", 0, 200, 100, 0, 0)}), rule(302, 10), {NA()}},
      {"302 low free space", spaces({ts("a", 0, 95, 100, 0, 0), ts("b", 0, 50, 100, 0, 0)}), rule(302, 10),
       {BTs("a", 5, "%")}},
      {"302 no totals", spaces({ts("a", 0, 0, 0, 0, 0)}), rule(302, 10), {NA()}},
      {"303 low free inodes", spaces({ts("a", 0, 0, 0, 99, 100)}), rule(303, 2), {BTs("a", 1, "%")}},
      {"303 enough", spaces({ts("a", 0, 0, 0, 10, 100)}), rule(303, 2), {OK()}},
  };
  runCases(cases);
}

// Covers the statement rules, types 401 and 402. Unlike the name filters, their filter looks only
// at the value and searches the query text without regard to case, for letters outside ASCII as
// well; filter type and predicate play no part, as the case with type 7 and predicate 9 shows.
TEST(CheckRules, Statements) {
  // Times go in as milliseconds and come out as seconds. Rule 402 divides the total by the calls:
  // 9000 / 3 is 3000 ms, reported as 3. With zero calls there is no mean, so the statement is
  // skipped however large its total is.
  auto stmt = [](std::string q, double maxMs, double totalMs, int64_t calls) {
    statora::Statement s;
    s.Query = std::move(q);
    s.MaxTime = maxMs;
    s.TotalTime = totalMs;
    s.Calls = calls;
    return s;
  };
  auto stmts = [](std::vector<statora::Statement> s) { return [=](Model& m) { m.Statements = s; }; };
  std::vector<Case> cases = {
      {"401 upper-case filter matches lower-case text",
       stmts({stmt("select * from orders", 5000, 0, 1), stmt("update stock set n = 1", 9000, 0, 1)}),
       rule(401, 2, 101, nameFilter(1, "ORDERS")), {BQuery("select * from orders", 5)}},
      {"401 no filter considers every statement",
       stmts({stmt("select 1", 5000, 0, 1), stmt("select 2", 1000, 0, 1), stmt("select 3", 2500, 0, 1)}),
       rule(401, 2, 101), {BQuery("select 1", 5), BQuery("select 3", 2.5)}},
      {"401 empty filter value", stmts({stmt("select 1", 5000, 0, 1)}), rule(401, 2, 101, nameFilter(1, "")),
       {BQuery("select 1", 5)}},
      {"401 filter ignores type and predicate", stmts({stmt("select 1", 5000, 0, 1)}),
       rule(401, 2, 101, Filter{7, 9, "SELECT"}), {BQuery("select 1", 5)}},
      {"401 unicode case", stmts({stmt("select * from \xc3\xa9t\xc3\xa9", 5000, 0, 1)}),
       rule(401, 2, 101, nameFilter(1, "\xc3\x89T\xc3\x89")), {BQuery("select * from \xc3\xa9t\xc3\xa9", 5)}},
      {"401 filter matches nothing", stmts({stmt("select 1", 5000, 0, 1)}), rule(401, 2, 101, nameFilter(1, "x")),
       {NA()}},
      {"401 minutes", stmts({stmt("vacuum", 120001, 0, 1)}), rule(401, 2, 102), {BQuery("vacuum", 120.001)}},
      {"401 bad unit", stmts({stmt("select 1", 5000, 0, 1)}), rule(401, 2, 3), {NA()}},
      {"402 mean time", stmts({stmt("select 1", 0, 9000, 3), stmt("select 2", 0, 100, 10)}), rule(402, 2, 101),
       {BQuery("select 1", 3)}},
      {"402 statement without calls is not judged",
       stmts({stmt("select 1", 0, 9000, 0), stmt("select 2", 0, 0, 0)}), rule(402, 2, 101), {NA()}},
      {"402 calls-less statement next to others", stmts({stmt("select 1", 0, 9000, 0), stmt("select 2", 0, 100, 10)}),
       rule(402, 2, 101), {OK()}},
  };
  runCases(cases);
}
