// The server pages that analyse (locks, configuration, alerts, change
// alerts, diagnostics, top-k) over real HTTP with reports stored, and the
// diagnostics figures and the "t" parameter on their own.
#include <ctime>
#include <filesystem>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "db/lockinfo.h"
#include "pagestest.h"
#include "support/logcap.h"
#include "support/process.h"
#include "vantreld/alerting/alerting.h"
#include "vantreld/alerting/chcheck.h"
#include "vantreld/web/pages/serverdetail.h"

namespace {

using namespace pagestest;
using vantreld::pages::dataServerDiag;
using vantreld::pages::diagnose;

constexpr int64_t kDay = 86400;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

class DetailPagesTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    mdb_->SetLockInfoDir(lockDir_.path());
    cookie_ = login(uid_);
  }
  HttpResponse page(const std::string& path) { return get(path, cookie_); }

  testsupport::TempDir lockDir_;
  std::string cookie_;
};

// The severity and the figure of one diagnostics finding.
std::pair<std::string, std::string> finding(const std::string& body, const std::string& id) {
  std::smatch m;
  std::regex re("<li class=\"finding sev-\\w+\" id=\"" + id +
                "\" data-severity=\"(\\w+)\">\\s*<span class=\"finding-sev\">\\w+</span>\\s*"
                "<span class=\"finding-title\">[^<]*</span>\\s*<span class=\"finding-figure\">([^<]*)</span>");
  if (!std::regex_search(body, m, re)) return {"<missing>", ""};
  return {m[1].str(), m[2].str()};
}

// The value of attribute attr on the element with that id.
std::string attrOf(const std::string& body, const std::string& id, const std::string& attr) {
  std::smatch m;
  std::regex re("id=\"" + id + "\"[^>]*\\b" + attr + "=\"([^\"]*)\"");
  return std::regex_search(body, m, re) ? m[1].str() : "<missing>";
}

// The report that shows every diagnostic, at time at.
statora::Model diagReport(int64_t at) {
  auto m = fixtureReport();
  m.Metadata.At = at;
  const int64_t eightDays = at - 8 * kDay, oneDay = at - kDay;
  m.Tables.resize(2);
  auto& big = m.Tables[0];  // bloated, vacuumed and analyzed 8 days ago by hand only
  big.Size = 800 * kMiB;
  big.Bloat = 200 * kMiB;
  big.LastVacuum = eightDays;
  big.LastAutovacuum = 0;
  big.LastAnalyze = eightDays;
  big.LastAutoanalyze = 0;
  auto& fresh = m.Tables[1];  // autovacuumed and autoanalyzed yesterday; no bloat figure
  fresh.Size = 200 * kMiB;
  fresh.Bloat = -1;
  fresh.LastVacuum = 0;
  fresh.LastAutovacuum = oneDay;
  fresh.LastAnalyze = 0;
  fresh.LastAutoanalyze = oneDay;
  statora::Table onlyAutovac = fresh;  // takes part in the vacuum count only
  onlyAutovac.Name = "old_log";
  onlyAutovac.LastAutovacuum = at - 10 * kDay;
  onlyAutovac.LastAutoanalyze = 0;
  onlyAutovac.Size = 0;
  m.Tables.push_back(onlyAutovac);
  m.Indexes.resize(2);
  m.Indexes[0].Size = 100 * kMiB;
  m.Indexes[0].Bloat = 10 * kMiB;
  m.Indexes[0].IdxScan = 5;
  m.Indexes[1].Size = 100 * kMiB;
  m.Indexes[1].Bloat = 0;
  m.Indexes[1].IdxScan = 0;  // never used
  // One of the two slots is inactive; one trigger is disabled.
  m.Backends[0].XactStart = at - 100;
  m.Backends[1].XactStart = at - 301;  // open too long
  m.Tablespaces[0].DiskUsed = 75;
  m.Tablespaces[0].DiskTotal = 100;
  m.Tablespaces[1].DiskUsed = 85;
  m.Tablespaces[1].DiskTotal = 100;
  m.System->NumCores = 2;
  m.System->MemUsed = 4 * kGiB;
  m.System->MemFree = 3 * kGiB;
  m.System->MemBuffers = kGiB / 2;
  m.System->MemCached = kGiB / 2;  // 8 GiB in all
  m.System->LoadAvg = 1.0;
  for (auto& d : m.Databases) d.Deadlocks = d.Name == "shop" ? 13 : 0;
  return m;
}

TEST_F(DetailPagesTest, DiagnosticsOfAReportThatTriggersEveryFinding) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The report before: more memory in use, a higher load, fewer deadlocks.
  auto before = diagReport(now - 120);
  before.System->MemUsed = 6 * kGiB;
  before.System->LoadAvg = 3.5;
  for (auto& d : before.Databases) d.Deadlocks = d.Name == "shop" ? 10 : 0;
  report("u@example.com", "db1", before);
  report("u@example.com", "db1", diagReport(now - 60));

  auto r = page("/server/db1/diag");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(title(r.body), "Vantrel - db1 Diagnostics");
  EXPECT_TRUE(activeEntries(r.body).empty());
  struct Case {
    std::string id, severity, figure;
  } cases[] = {
      // 200 MiB of 1000 MiB; the table without a bloat figure adds only its size.
      {"diag-table-bloat", "warn", "200 MiB (20.0%)"},
      {"diag-index-bloat", "ok", "10 MiB (5.0%)"},
      {"diag-inactive-slots", "bad", "1 inactive slot"},
      {"diag-disabled-triggers", "warn", "1 disabled trigger"},
      // Vacuumed 8 days ago, and autovacuumed only 10 days ago; not the one of yesterday.
      {"diag-no-vacuum", "warn", "2 tables"},
      {"diag-no-analyze", "warn", "1 table"},
      {"diag-long-tx", "warn", "1 backend"},
      {"diag-unused-indexes", "warn", "1 index"},
      {"diag-disk", "bad", "a disk at least 80% used"},
      {"diag-deadlocks", "warn", "3 deadlocks"},
      {"diag-memory", "ok", "6 GiB (75.0%)"},
      {"diag-load", "warn", "3.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [sev, fig] = finding(r.body, c.id);
    EXPECT_EQ(sev, c.severity);
    EXPECT_EQ(fig, c.figure);
  }
  EXPECT_TRUE(has(r.body, "<p id=\"diag-summary\">10 of these findings need attention."));

  // With only the tablespace at 75 % the disk finding is a warning.
  auto m = diagReport(now - 60);
  m.Tablespaces.resize(1);
  report("u@example.com", "db75", m);
  r = page("/server/db75/diag");
  EXPECT_EQ(finding(r.body, "diag-disk"), std::make_pair(std::string("warn"), std::string("a disk at least 70% used")));
  // One report: no deadlocks in the window, the memory share of its own use.
  EXPECT_EQ(finding(r.body, "diag-deadlocks").second, "0 deadlocks");
  EXPECT_EQ(finding(r.body, "diag-memory").second, "4 GiB (50.0%)");
}

TEST_F(DetailPagesTest, DiagnosticsWithoutData) {
  auto m = fixtureReport();
  m.Tables.clear();
  m.Indexes.clear();
  m.Backends.clear();
  m.Tablespaces.clear();
  m.System.reset();
  m.ReplicationSlots.clear();
  m.DisabledTriggers.clear();
  report("u@example.com", "db1", m);  // an old report: nothing in the last 24 hours
  auto r = page("/server/db1/diag");
  ASSERT_EQ(r.status, 200);
  for (const char* id : {"diag-table-bloat", "diag-index-bloat", "diag-no-vacuum", "diag-no-analyze", "diag-long-tx",
                         "diag-disk", "diag-deadlocks", "diag-memory", "diag-load"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(finding(r.body, id), std::make_pair(std::string("none"), std::string("no data")));
  }
  EXPECT_EQ(finding(r.body, "diag-inactive-slots"), std::make_pair(std::string("ok"), std::string("0 inactive slots")));
  EXPECT_TRUE(has(r.body, "<p id=\"diag-summary\">0 of these findings"));
}

TEST(DiagnoseFigures, EdgeCases) {
  const int64_t R = 1700000000;
  auto base = [&] {
    statora::Model m;
    m.Metadata.At = R;
    return m;
  };
  auto table = [](int64_t vac, int64_t autovac, int64_t an, int64_t autoan) {
    statora::Table t;
    t.LastVacuum = vac;
    t.LastAutovacuum = autovac;
    t.LastAnalyze = an;
    t.LastAutoanalyze = autoan;
    return t;
  };
  const db::DiagInfo none;

  // Vacuum and analyze against the 7-day limit.
  struct VacCase {
    std::vector<statora::Table> tables;
    int64_t noVacuum, noAnalyze;
  } vac[] = {
      {{table(R - 8 * kDay, 0, 0, 0)}, 1, -1},
      {{table(R - 8 * kDay, R - kDay, 0, 0)}, 0, -1},
      {{table(0, R - 10 * kDay, 0, 0)}, 1, -1},  // autovacuum only: no part in the analyze count
      {{table(0, 0, R - 8 * kDay, 0)}, -1, 1},
      {{table(0, 0, R - 8 * kDay, R - kDay)}, -1, 0},
      {{table(0, 0, 0, 0)}, -1, -1},
      {{table(R - 604800, 0, R - 604801, 0)}, 0, 1},  // exactly at the limit is not older
  };
  for (size_t i = 0; i < std::size(vac); ++i) {
    SCOPED_TRACE(i);
    auto m = base();
    m.Tables = vac[i].tables;
    auto d = diagnose(m, none);
    EXPECT_EQ(d.NoVacuum, vac[i].noVacuum);
    EXPECT_EQ(d.NoAnalyze, vac[i].noAnalyze);
  }

  // Transactions: 300 s is not too long, 301 s is; none started: -1.
  struct TxCase {
    std::vector<int64_t> starts;
    int64_t want;
  } tx[] = {{{R - 300}, 0}, {{R - 301}, 1}, {{0, R - 301, R - 1000}, 2}, {{0}, -1}, {{}, -1}};
  for (const auto& c : tx) {
    auto m = base();
    for (int64_t s : c.starts) {
      statora::Backend b;
      b.XactStart = s;
      m.Backends.push_back(b);
    }
    EXPECT_EQ(diagnose(m, none).TxTooLong, c.want) << testing::PrintToString(c.starts);
  }

  // Disks: 80 % is critical, 75 % a warning, 69.9 % fine, no figures -1.
  struct DiskCase {
    std::vector<std::pair<int64_t, int64_t>> usedTotal;
    int64_t want;
  } disk[] = {{{{80, 100}}, 2}, {{{75, 100}}, 1}, {{{699, 1000}}, 0}, {{{70, 100}, {10, 100}}, 1},
              {{{75, 100}, {85, 100}}, 2}, {{{50, 0}}, -1}, {{}, -1}};
  for (const auto& c : disk) {
    auto m = base();
    for (auto [u, t] : c.usedTotal) {
      statora::Tablespace ts;
      ts.DiskUsed = u;
      ts.DiskTotal = t;
      m.Tablespaces.push_back(ts);
    }
    EXPECT_EQ(diagnose(m, none).DiskFree, c.want) << testing::PrintToString(c.usedTotal);
  }

  // Load against the cores.
  auto m = base();
  m.System.emplace();
  m.System->NumCores = 4;
  db::DiagInfo recent;
  recent.MaxLoadAvg = 4.0;
  EXPECT_FALSE(diagnose(m, recent).WarnLoadAvg);
  recent.MaxLoadAvg = 4.01;
  EXPECT_TRUE(diagnose(m, recent).WarnLoadAvg);
  EXPECT_FALSE(diagnose(base(), recent).WarnLoadAvg);  // no system figures

  // Memory: no highest use gives no share, not a negative one.
  m.System->MemUsed = 2 * kGiB;
  m.System->MemFree = 2 * kGiB;
  recent.MaxMemUsed = -1;
  auto d = diagnose(m, recent);
  EXPECT_EQ(d.MaxMemUsed, "");
  EXPECT_EQ(d.MaxMemUsedPct, 0);
  recent.MaxMemUsed = 3 * kGiB;
  d = diagnose(m, recent);
  EXPECT_EQ(d.MaxMemUsed, "3 GiB");
  EXPECT_DOUBLE_EQ(d.MaxMemUsedPct, 75);
  EXPECT_EQ(diagnose(base(), recent).MaxMemUsedPct, 0);  // no total memory

  // Bloat: values below 0 are left out; nothing is computed without both sums.
  auto b = base();
  statora::Index i1, i2;
  i1.Size = 300;
  i1.Bloat = -5;
  i2.Size = -1;
  i2.Bloat = 0;
  b.Indexes = {i1, i2};
  d = diagnose(b, none);
  EXPECT_EQ(d.IndexBloatBytes, "");
  EXPECT_EQ(d.IndexBloatPct, 0);
  i2.Size = 100;
  i2.Bloat = 100;
  b.Indexes = {i1, i2};
  d = diagnose(b, none);
  EXPECT_EQ(d.IndexBloatBytes, "100 bytes");
  EXPECT_DOUBLE_EQ(d.IndexBloatPct, 25);
  EXPECT_EQ(d.UnusedIdx, 2);
}

TEST(LocksTimeParameter, SignedDecimalSaturated) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"", 0},
               {"abc", 0},
               {"12a", 0},
               {"-", 0},
               {" 5", 0},
               {"1514764801", 1514764801},
               {"+42", 42},
               {"-42", -42},
               {"9223372036854775807", std::numeric_limits<int64_t>::max()},
               {"9223372036854775808", std::numeric_limits<int64_t>::max()},
               {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"-99999999999999999999999", std::numeric_limits<int64_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(vantreld::pages::parseUnixParam(c.text), c.want) << c.text;
}

// The fixture's waiter (pid 5001) blocked by pid 5002, at T1; a later
// report whose waiter runs another statement.
class LocksPageTest : public DetailPagesTest {
 protected:
  static constexpr int64_t T1 = 1718281500;
  static constexpr int64_t T2 = T1 + 1000;
  void SetUp() override {
    DetailPagesTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto first = fixtureReport();
    first.Metadata.At = T1;
    ASSERT_FALSE(db::GetBlockers(first).empty());
    report("u@example.com", "db1", first);
    auto later = first;
    later.Metadata.At = T2;
    later.Backends[0].Query = "DELETE FROM orders WHERE id = 99";
    report("u@example.com", "db1", later);
  }
};

TEST_F(LocksPageTest, LatestEarlierAndNoneNear) {
  const std::string earlierQuery = "UPDATE orders SET status = $1 WHERE id = $2";
  const std::string laterQuery = "DELETE FROM orders WHERE id = 99";
  struct Case {
    std::string query;     // "" for none
    std::string at;        // data-blockers-at
    std::string waiterSQL;  // the waiter's statement shown
    bool noneNear;
  } cases[] = {
      {"", std::to_string(T2), laterQuery, false},
      {"?t=1514764800", std::to_string(T2), laterQuery, false},       // at the cut: the latest
      {"?t=abc", std::to_string(T2), laterQuery, false},
      {"?t=" + std::to_string(T1 + 299), std::to_string(T1), earlierQuery, false},
      {"?t=" + std::to_string(T2 + 301), "0", laterQuery, true},      // no report within 5 minutes
      {"?t=1514764801", "0", laterQuery, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = page("/server/db1/locks" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(title(r.body), "Vantrel - db1 Locks");
    EXPECT_EQ(activeEntries(r.body), std::vector<std::string>{"Locks"});
    EXPECT_EQ(attrOf(r.body, "locks-source", "data-blockers-at"), c.at);
    EXPECT_EQ(has(r.body, "No report was found within 5 minutes"), c.noneNear);
    // The tree: waiter 5001 (on a transaction id, no database) with its blocker 5002.
    std::regex tree("<section class=\"lock-db\" data-db=\"\">\\s*<h2>Not tied to one database[\\s\\S]*<li class=\"waiter\" data-pid=\"5001\">"
                    "[\\s\\S]*<code>" + std::regex_replace(c.waiterSQL, std::regex("[$]"), "[$]") +
                    "</code>[\\s\\S]*<ul class=\"blockers\">\\s*<li class=\"blocker\" data-pid=\"5002\">");
    EXPECT_TRUE(std::regex_search(r.body, tree)) << r.body.substr(r.body.find("<main"), 4000);
    EXPECT_FALSE(has(r.body, c.waiterSQL == laterQuery ? earlierQuery : laterQuery));
  }
  // The page for the earlier report names both times.
  auto r = page("/server/db1/locks?t=" + std::to_string(T1 + 299));
  EXPECT_TRUE(has(r.body, "the one closest to <time class=\"unix-time\" data-unix=\"" + std::to_string(T1 + 299)));
  EXPECT_TRUE(has(r.body, "id=\"locks-earlier-minute\" href=\"?t=" + std::to_string(T1 - 60) + "\""));
}

TEST_F(LocksPageTest, StoredReportWithoutFileAndStorageFailure) {
  // A report close to the time whose file was never written has no waiters.
  std::filesystem::remove_all(lockDir_.path());
  auto r = page("/server/db1/locks?t=" + std::to_string(T1));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(attrOf(r.body, "locks-source", "data-blockers-at"), std::to_string(T1));
  EXPECT_TRUE(has(r.body, "id=\"locks-none\""));
  EXPECT_FALSE(has(r.body, "class=\"waiter\""));

  testsupport::LogCapture log;
  sql("DROP TABLE timeseries");
  r = page("/server/db1/locks?t=" + std::to_string(T1));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Something went wrong"));
  EXPECT_TRUE(has(log.text(), "locks: db failed: ")) << log.text();
  // The latest report needs no time series.
  r = page("/server/db1/locks");
  EXPECT_TRUE(has(r.body, "data-blockers-at=\"" + std::to_string(T2) + "\""));
}

TEST_F(DetailPagesTest, LocksOldSchemaFlag) {
  for (const char* v : {"1.2", "1.3"}) {
    auto m = fixtureReport();
    m.Metadata.Version = v;
    report("u@example.com", std::string("v") + v, m);
    auto r = page(std::string("/server/v") + v + "/locks");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(has(r.body, "id=\"locks-old-schema\""), std::string(v) == "1.2") << v;
  }
}

TEST_F(DetailPagesTest, ConfigurationByVersion) {
  auto m = fixtureReport();  // PostgreSQL 15: server_version_num 150007
  m.Settings["work_mem"] = {"8192", "4096", "configuration file"};
  m.Settings["shared_buffers"] = {"16384", "16384", "default"};
  m.Settings["max_connections"] = {"200", "200", "command line"};
  report("u@example.com", "pg15", m);
  auto r = page("/server/pg15/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(title(r.body), "Vantrel - pg15 Configuration");
  EXPECT_EQ(activeEntries(r.body), std::vector<std::string>{"Configuration"});
  EXPECT_TRUE(has(r.body, "<h2>Resource Usage / Memory</h2>"));
  // Changed from its boot value and from a file: bold and tagged.
  EXPECT_TRUE(has(r.body, "<tr class=\"changed\" data-setting=\"work_mem\"><td class=\"mono\">work_mem</td><td "
                          "class=\"mono\">8192</td>"));
  EXPECT_TRUE(has(r.body, "<span class=\"tag source-set\">configuration file</span>"));
  // The boot value from another source: tagged only.
  std::regex mc("<tr data-setting=\"max_connections\">[^\\n]*<span class=\"tag source-set\">command line</span>");
  EXPECT_TRUE(std::regex_search(r.body, mc));
  std::regex sb("<tr data-setting=\"shared_buffers\">[^\\n]*<td>default</td>");
  EXPECT_TRUE(std::regex_search(r.body, sb));

  // 12 and later use the newest catalogue; 9.6 its own; 8.4 has none.
  struct Case {
    std::string num;
    bool ok;
  } cases[] = {{"120000", true}, {"170002", true}, {"90624", true}, {"80400", false}, {"x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num);
    auto v = fixtureReport();
    v.Settings["server_version_num"] = {c.num, c.num, "default"};
    report("u@example.com", "v" + c.num, v);
    testsupport::LogCapture log;
    r = page("/server/v" + c.num + "/config");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(has(r.body, "Something went wrong"), !c.ok);
    EXPECT_EQ(has(r.body, "data-setting=\"work_mem\""), c.ok);
    EXPECT_EQ(has(log.text(), "failed to get, or bad version number"), !c.ok);
  }
  // 9.6 has a setting that later versions dropped.
  EXPECT_TRUE(has(page("/server/v90624/config").body, "data-setting=\"min_parallel_relation_size\""));
  EXPECT_FALSE(has(page("/server/pg15/config").body, "data-setting=\"min_parallel_relation_size\""));

  // A server that has not reported yet gets its note, not the error page.
  addServer(uid_, "fresh");
  r = page("/server/fresh/config");
  EXPECT_TRUE(has(r.body, "id=\"no-report\""));
  EXPECT_FALSE(has(r.body, "Something went wrong"));
}

TEST_F(DetailPagesTest, AlertsPageRulesInWordsWithStatus) {
  report("u@example.com", "db1", fixtureReport());
  auto r = page("/server/db1/alerts");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(title(r.body), "Vantrel - db1 Alerts");
  EXPECT_TRUE(activeEntries(r.body).empty());
  EXPECT_TRUE(has(r.body, "id=\"alert-rules-none\""));
  EXPECT_TRUE(has(r.body, "<td id=\"target-emails\">none</td>"));

  api::AlertingRule size;
  size.RuleType = 207;
  size.Value1 = 500;
  size.Unit1 = 3;
  size.Filter = api::Filter{2, 0, "shop"};
  api::AlertingRule waiting;
  waiting.RuleType = 9;
  waiting.Warn = true;
  api::AlertingRule disk;
  disk.RuleType = 302;
  disk.Value1 = 10;
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "db1", size).ok());
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "db1", waiting).ok());
  ASSERT_TRUE(mdb_->AddAlertingRule(uid_, "db1", disk).ok());
  ASSERT_TRUE(mdb_->UpdateNotificationSettings(uid_, "db1", {"ops@example.com"}, "https://hooks.example/T0/secret",
                                                "", "", "").ok());
  api::AlertStatus st;
  st.Version = 1;
  st.RuleStatus.resize(2);  // the third rule has no status yet
  st.RuleStatus[0].push_back({0, "shop", "public.orders_2024", "", "", 401408, "bytes"});
  st.RuleStatus[0].push_back({1, "shop", "public.order_items", "", "", 838860800, "bytes"});
  st.RuleStatus[1].push_back({1, "", "", "", "", 1, ""});
  ASSERT_TRUE(mdb_->SetAlertStatus(uid_, "db1", st).ok());

  r = page("/server/db1/alerts");
  ASSERT_EQ(r.status, 200);
  // The words of the alert mails.
  ASSERT_EQ(vantreld::ruleText(size), "Table size is greater than 500 MiB");
  for (const auto* rule : {&size, &waiting, &disk})
    EXPECT_TRUE(has(r.body, "<span class=\"rule-text\">" + vantreld::ruleText(*rule) + "</span>"));
  EXPECT_TRUE(has(r.body, "<span class=\"rule-filter\">(only tables of database &#34;shop&#34;)</span>"))
      << r.body.substr(r.body.find("alert-rules"), 1500);
  EXPECT_TRUE(has(r.body, "<li class=\"rule warning\" data-rule-index=\"1\">"));
  // The breached object first, with its value as the mails write it.
  std::regex rows("<tr class=\"status-bad\"><td>shop\\.public\\.order_items</td><td>breached</td><td "
                  "class=\"num\">800 MiB</td></tr>\\s*<tr class=\"status-ok\"><td>shop\\.public\\.orders_2024</td>"
                  "<td>OK</td><td class=\"num\">392 KiB</td></tr>");
  EXPECT_TRUE(std::regex_search(r.body, rows)) << r.body.substr(r.body.find("alert-rules"), 3000);
  EXPECT_TRUE(has(r.body, "<b class=\"error\">1 breached</b>, 1 OK, 0 not applicable"));
  // The server-wide result is named after the server.
  EXPECT_TRUE(has(r.body, "<tr class=\"status-bad\"><td>db1</td><td>breached</td><td class=\"num\">1</td></tr>"));
  EXPECT_TRUE(has(r.body, "No status yet"));
  // Targets: the address, and only whether the webhook is set; the editor
  // gets the stored settings, the webhook URL only for the owner.
  EXPECT_TRUE(has(r.body, "<span class=\"mono\">ops@example.com</span>"));
  EXPECT_TRUE(has(r.body, "<td id=\"target-slack\">set</td>"));
  EXPECT_TRUE(has(r.body, "<td id=\"target-pagerduty\">not set</td>"));
  EXPECT_TRUE(has(r.body, "<section id=\"alert-editor\" data-server=\"db1\" data-name=\"db1\" data-kind=\"alerts\">"));
  EXPECT_TRUE(has(r.body, "\"slack\":\"https://hooks.example/T0/secret\""));
  const int64_t viewer = addUser("v@example.com");
  sql("UPDATE users SET email_verified_at = now() WHERE id = " + std::to_string(viewer));
  sql("INSERT INTO server_shares (id, server_id, receiver_email) SELECT 'shr1abc', id, 'v@example.com' FROM servers "
      "WHERE name = 'db1'");
  auto shared = get("/server/shr1abc/alerts", login(viewer));
  ASSERT_EQ(shared.status, 200);
  EXPECT_TRUE(has(shared.body, "<td id=\"target-slack\">set</td>"));
  EXPECT_TRUE(has(shared.body, "<script type=\"application/json\" id=\"alert-data\">{"));
  EXPECT_TRUE(has(shared.body, "<span class=\"rule-text\">" + vantreld::ruleText(size) + "</span>"));
  EXPECT_FALSE(has(shared.body, "secret"));
  // The databases for the rule form, in byte order.
  EXPECT_TRUE(has(r.body, "<datalist id=\"alert-dblist\"><option value=\"postgres\"><option value=\"shop\"></datalist>"));
}

TEST_F(DetailPagesTest, ChangeAlertsPageRulesInWords) {
  report("u@example.com", "db1", fixtureReport());
  auto r = page("/server/db1/chalerts");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(title(r.body), "Vantrel - db1 Change Alerts");
  EXPECT_TRUE(has(r.body, "id=\"chalert-rules-none\""));

  std::vector<api::AlertingRule> rules(3);
  rules[0].RuleType = 1004;
  rules[1].RuleType = 1009;
  rules[1].Value1 = 1;
  rules[1].Unit1 = 4;
  rules[2].RuleType = 1009;  // no unit: never reported
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "db1", rules).ok());
  r = page("/server/db1/chalerts");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "data-rule-type=\"1004\"><span class=\"rule-text\">Configuration Setting</span>"));
  EXPECT_TRUE(has(r.body, "<span class=\"rule-text\">Size of Table Changed by more than 1 GiB</span>"));
  EXPECT_TRUE(has(r.body, "<span class=\"rule-text\">Size of Table Changed (no valid size threshold: never reported)"));
  EXPECT_FALSE(has(r.body, "chalert-rules-none"));
}

TEST_F(DetailPagesTest, TopkChoices) {
  auto m = fixtureReport();
  m.Metadata.CollectedDBs = {"shop", "analytics"};
  statora::Table t = m.Tables[0];
  t.DBName = "postgres";  // not collected
  t.SchemaName = "hidden";
  m.Tables.push_back(t);
  t.DBName = "analytics";
  t.SchemaName = "mart";
  m.Tables.push_back(t);
  report("u@example.com", "db1", m);
  auto r = page("/server/db1/topk");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(title(r.body), "Vantrel - db1 Top k");
  EXPECT_TRUE(has(r.body, "<select id=\"topk-db\" name=\"db\"><option value=\"analytics\">analytics</option><option "
                          "value=\"shop\">shop</option></select>"));
  EXPECT_TRUE(has(r.body, "<option value=\"mart\">mart</option>"));
  EXPECT_TRUE(has(r.body, "<option value=\"public\">public</option>"));
  EXPECT_FALSE(has(r.body, "<option value=\"hidden\">"));
  EXPECT_TRUE(has(r.body, "id=\"topk-form\" data-server=\"db1\" data-api=\"/web/v1/topk\""));
}

TEST_F(DetailPagesTest, UnknownServerAndStorageFailure) {
  report("u@example.com", "db1", fixtureReport());
  const char* tails[] = {"/locks", "/config", "/alerts", "/chalerts", "/diag", "/topk"};
  for (const char* tail : tails) {
    SCOPED_TRACE(tail);
    auto r = page(std::string("/server/nosuch") + tail);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found\n");
    // The server switcher keeps the page.
    r = page(std::string("/server/db1") + tail);
    EXPECT_TRUE(has(r.body, std::string("<a href=\"/server/db1") + tail + "\">db1</a>"));
  }
  // Each page's own storage read failing gives the 500 page.
  sql("DROP TABLE settings_info");
  sql("DROP TABLE timeseries");
  sql("ALTER TABLE servers RENAME COLUMN alert_settings TO gone");
  sql("ALTER TABLE servers RENAME COLUMN chalert_settings TO gone2");
  for (const char* tail : {"/config", "/alerts", "/chalerts", "/diag"}) {
    SCOPED_TRACE(tail);
    auto r = page(std::string("/server/db1") + tail);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "Something went wrong"));
  }
}

}  // namespace
