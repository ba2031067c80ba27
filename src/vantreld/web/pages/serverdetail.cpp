// The server pages that analyse: lock waiters of the latest or an earlier
// report, the configuration against the settings catalogue, the alerting
// and change-alert rules with their status, diagnostics and the top-k
// choices.
#include "vantreld/web/pages/serverdetail.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "api/codes/rules.h"
#include "db/lockinfo.h"
#include "db/pq.h"
#include "util/log.h"
#include "util/web/form.h"
#include "vantreld/alerting/alerting.h"
#include "vantreld/alerting/chcheck.h"
#include "vantreld/web/pages/pages.h"
#include "vantreld/web/pages/record.h"
#include "vantreld/web/webui.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;
using Data = util::TemplateData;

namespace {

// Leaves out kStripBackends and kStripSettings. The blockers are worked out before this mask is
// applied.
constexpr unsigned kStripLocks = kStripTables | kStripIndexes | kStripSequences | kStripUserFunctions | kStripStatements;
// Leaves out kStripTables and kStripIndexes, unlike the mask for the locks page.
constexpr unsigned kStripTopk = kStripBackends | kStripSequences | kStripUserFunctions | kStripSettings | kStripStatements;

// A "t" at or before 2018-01-01 00:00:00 UTC asks for the latest report.
constexpr int64_t kLocksLatestUpTo = 1514764800;

// Sets status 200 without a check, so call it only after every error path of the handler has
// returned.
void render(const PageContext& c, Response& w, const char* tmpl, const Data& d) {
  w.status = 200;
  (void)c.renderer->Render(w, tmpl, d);
}

Data list() { return Data{Data::type::list}; }

Data textList(const std::vector<std::string>& v) {
  Data out = list();
  for (const auto& s : v) out.push_back(Data(s));
  return out;
}

// ---- locks ----

Data blockersData(const db::BlockerInfo& info, int64_t now) {
  // The result nests three levels: databases, the waiting backends of each, and the blockers of
  // each waiter.
  Data dbs = list();
  for (const auto& [dbName, waiters] : info) {
    Data ws = list();
    for (const auto& wt : waiters) {
      Data x;
      x.set("PID", std::to_string(wt.PID));
      x.set("Role", wt.RoleName);
      x.set("App", wt.ApplicationName);
      x.set("Client", wt.ClientAddr);
      // Without a positive StateChange there is no time to show, and since_unix is set to an empty
      // string so that the key still exists.
      if (wt.StateChange > 0)
        setTimeText(x, "since", wt.StateChange, now);
      else
        x.set("since_unix", std::string());
      setQueryText(x, wt.Query);
      Data bs = list();
      for (const auto& b : wt.Blockers) {
        Data y;
        y.set("PID", std::to_string(b.PID));
        y.set("Role", b.RoleName);
        y.set("App", b.ApplicationName);
        y.set("Client", b.ClientAddr);
        y.set("Lock", b.Lock);
        y.set("Relation", b.Relation);
        setQueryText(y, b.Query);
        bs.push_back(std::move(y));
      }
      x.set("Blockers", std::move(bs));
      ws.push_back(std::move(x));
    }
    Data d;
    d.set("DB", dbName);
    // Counts waiters, not blockers: one waiter held up by three backends counts as 1.
    d.set("Count", std::to_string(waiters.size()));
    d.set("Waiters", std::move(ws));
    dbs.push_back(std::move(d));
  }
  return dbs;
}

// ---- alerts ----

std::string filterText(const std::optional<api::Filter>& f) {
  // Type 2 filters by database and ignores the predicate; every other type except 0 is described
  // through the predicate. Type 1 with predicate 3 and value "tmp_" gives: only objects whose name
  // begins with "tmp_".
  if (!f || f->FilterType == 0) return {};
  if (f->FilterType == 2) return fmt::format("only tables of database \"{}\"", f->Value);
  // The empty first entry lets predicates 1 to 5 index the array directly. The range test below
  // keeps other values out of it, and they read "matches".
  static constexpr const char* kPred[] = {"", "contains", "does not contain", "begins with", "ends with", "equals"};
  const char* pred = f->Predicate >= 1 && f->Predicate <= 5 ? kPred[f->Predicate] : "matches";
  return fmt::format("only objects whose name {} \"{}\"", pred, f->Value);
}

// The four webhook and key targets are secrets of the owner: the pages
// say only whether each is set.
void targetsData(Data& d, const api::AlertSettings& s) {
  // Also called with default settings when nothing is stored.
  d.set("Emails", textList(s.Emails));
  d.set("HasEmails", !s.Emails.empty());
  d.set("SlackSet", !s.Slack.empty());
  d.set("PagerDutySet", !s.PagerDuty.empty());
  d.set("VictorOpsSet", !s.VictorOps.empty());
  d.set("XMattersSet", !s.XMatters.empty());
}

// The stored settings as JSON for the rule and target editors: "null" when
// none are stored; the webhook URLs and keys only for the server's owner.
// The JSON writer escapes "<", ">" and "&", so the text is safe inside a
// script element.
void editorData(Data& d, const ServerPage& p, const std::optional<api::AlertSettings>& stored) {
  // Relies on getDataForServerPages, which keeps the name equal to the slug for an own server and
  // replaces it for a share.
  const bool own = p.name == p.slug;  // a share is opened by its own id
  d.set("Own", own);
  if (!stored) {
    d.set("AlertJSON", std::string("null"));
    return;
  }
  // The targets are blanked in a copy, since the caller's settings are const, and before encoding,
  // so a guest's page source does not hold them. The email addresses stay in.
  api::AlertSettings s = *stored;
  if (!own) s.Slack = s.PagerDuty = s.VictorOps = s.XMatters = "";
  d.set("AlertJSON", util::json::Encode(s));
}

// Returns the list of results and also writes the three counts and AnyBreached into `rule`, the
// record of the rule they belong to.
Data statusData(const std::vector<api::AlertingRuleStatus>& results, const std::string& server, Data& rule) {
  // Breached first, then OK, then not applicable; stable within each.
  std::vector<const api::AlertingRuleStatus*> order;
  // Pointers avoid copying the results while sorting; they are used only while `results` is alive.
  for (const auto& st : results) order.push_back(&st);
  auto rank = [](int64_t s) { return s == api::rule::Breached ? 0 : s == api::rule::OK ? 1 : 2; };
  // Results that come as OK, not applicable, breached, OK are listed as breached, OK, OK, not
  // applicable, with the two OK ones in their first order.
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto* a, const auto* b) { return rank(a->Status) < rank(b->Status); });
  int64_t breached = 0, ok = 0, na = 0;
  Data out = list();
  for (const auto* st : order) {
    Data x;
    x.set("Object", statusObjectName(*st, server));
    setQueryText(x, st->Query);
    const char* word = "not applicable";
    const char* cls = "muted";
    if (st->Status == api::rule::Breached) {
      word = "breached";
      cls = "bad";
      ++breached;
    } else if (st->Status == api::rule::OK) {
      word = "OK";
      cls = "ok";
      ++ok;
    } else {
      ++na;
    }
    x.set("Status", std::string(word));
    x.set("Class", std::string(cls));
    x.set("Value", st->Status == api::rule::NotApplicable ? std::string() : fmtStatusValue(*st));
    out.push_back(std::move(x));
  }
  rule.set("Breached", std::to_string(breached));
  rule.set("OK", std::to_string(ok));
  rule.set("NotApplicable", std::to_string(na));
  rule.set("AnyBreached", breached > 0);
  return out;
}

Data alertRulesData(const api::AlertSettings& s, const std::optional<api::AlertStatus>& status,
                    const std::string& server) {
  Data rules = list();
  for (size_t i = 0; i < s.Rules.size(); ++i) {
    const auto& rule = s.Rules[i];
    Data x;
    // The position in the stored settings, which is also the order in the JSON that editorData
    // encodes.
    x.set("Index", std::to_string(i));
    std::string text = ruleText(rule);
    // An empty text from ruleText is shown with the type number, so a rule of an unknown type
    // still appears in the list.
    x.set("Text", text.empty() ? fmt::format("Unknown rule type {}", rule.RuleType) : text);
    x.set("Filter", filterText(rule.Filter));
    x.set("Severity", std::string(rule.Warn ? "warning" : "critical"));
    // Rules and results are paired by position alone, and the status may hold fewer entries than
    // there are rules. With three rules and two status entries, the third rule has no status.
    const bool has = status && i < status->RuleStatus.size();
    x.set("HasStatus", has);
    // Kept apart from HasStatus: a rule can have a status entry that holds no results.
    x.set("HasResults", has && !status->RuleStatus[i].empty());
    // statusData also puts its counts into `x`, so a rule without a status entry has no Breached,
    // OK or NotApplicable keys.
    x.set("Results", has ? statusData(status->RuleStatus[i], server, x) : list());
    rules.push_back(std::move(x));
  }
  return rules;
}

// ---- diagnostics ----

// One line of the diagnostics list.
struct Finding {
  // The two plain pointers, id and severity, refer to string literals, so a finding can be copied
  // or outlive the rule loop without owning them.
  const char* id;
  std::string title;
  std::string figure;
  const char* severity;  // "ok", "warn", "bad" or "none" (no data)
  std::string advice;
};

std::string pct1(double p) { return fmt::format("{:.1f}%", p); }

const char* bloatSeverity(double pct) { return pct >= 50 ? "bad" : pct >= 20 ? "warn" : "ok"; }

// Only exactly 1 takes the singular, so zero reads "0 inactive slots".
std::string count(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// How one line of the list is made from the figures: "no data" with its own
// advice while `missing` holds, else the figure, its severity and the advice.
struct FindingRule {
  const char* id;
  const char* title;
  bool (*missing)(const dataServerDiag&);  // null: always has data
  // Must be set whenever `missing` is set, because findings() makes a string from it; it may be
  // null only for rules that always have data.
  const char* noDataAdvice;
  // Called only when `missing` is null or false, as is `severity`, so both may assume that the
  // figure exists. These are plain function pointers, so the lambdas in the table cannot capture
  // anything.
  std::string (*figure)(const dataServerDiag&);
  const char* (*severity)(const dataServerDiag&);
  const char* advice;
};

using D = const dataServerDiag&;

// The order here is the order of the list on the page. The `missing` tests must match how
// diagnose() marks absent figures: an empty string for sizes, a negative number for counts and
// levels.
const FindingRule kFindingRules[] = {
    {"diag-table-bloat", "Table bloat", [](D d) { return d.TableBloatBytes.empty(); },
     "Bloat figures appear once the collector reports table sizes and bloat.",
     [](D d) { return d.TableBloatBytes + " (" + pct1(d.TableBloatPct) + ")"; },
     [](D d) { return bloatSeverity(d.TableBloatPct); },
     "Find the bloated tables on the database pages; VACUUM FULL or pg_repack reclaims the space."},
    {"diag-index-bloat", "Index bloat", [](D d) { return d.IndexBloatBytes.empty(); },
     "Bloat figures appear once the collector reports index sizes and bloat.",
     [](D d) { return d.IndexBloatBytes + " (" + pct1(d.IndexBloatPct) + ")"; },
     [](D d) { return bloatSeverity(d.IndexBloatPct); },
     "REINDEX CONCURRENTLY rebuilds a bloated index without blocking writes."},
    {"diag-inactive-slots", "Inactive replication slots", nullptr, nullptr,
     [](D d) { return count(d.InactiveRS, "inactive slot", "inactive slots"); },
     [](D d) { return d.InactiveRS > 0 ? "bad" : "ok"; },
     "An inactive slot keeps WAL files forever: drop slots whose consumer is gone."},
    {"diag-disabled-triggers", "Disabled triggers", nullptr, nullptr,
     [](D d) { return count(d.DisabledTC, "disabled trigger", "disabled triggers"); },
     [](D d) { return d.DisabledTC > 0 ? "warn" : "ok"; },
     "Check that each disabled trigger is meant to be off, and enable the others again."},
    {"diag-no-vacuum", "Tables not vacuumed for 7 days", [](D d) { return d.NoVacuum < 0; },
     "No table has been vacuumed yet, by hand or by autovacuum.",
     [](D d) { return count(d.NoVacuum, "table", "tables"); }, [](D d) { return d.NoVacuum > 0 ? "warn" : "ok"; },
     "Make sure autovacuum runs on these tables, or vacuum them by hand."},
    {"diag-no-analyze", "Tables not analyzed for 7 days", [](D d) { return d.NoAnalyze < 0; },
     "No table has been analyzed yet, by hand or by autovacuum.",
     [](D d) { return count(d.NoAnalyze, "table", "tables"); }, [](D d) { return d.NoAnalyze > 0 ? "warn" : "ok"; },
     "Stale statistics give poor plans: run ANALYZE on these tables."},
    {"diag-long-tx", "Transactions open for more than 5 minutes", [](D d) { return d.TxTooLong < 0; },
     "No backend had a transaction open when the report was taken.",
     [](D d) { return count(d.TxTooLong, "backend", "backends"); },
     [](D d) { return d.TxTooLong > 0 ? "warn" : "ok"; },
     "Long transactions hold back vacuum: find them on the backends page and end them."},
    {"diag-unused-indexes", "Unused indexes", nullptr, nullptr,
     [](D d) { return count(d.UnusedIdx, "index", "indexes"); }, [](D d) { return d.UnusedIdx > 0 ? "warn" : "ok"; },
     "An index that is never scanned only slows writes: consider dropping it."},
    {"diag-disk", "Tablespace disks", [](D d) { return d.DiskFree < 0; },
     "Disk figures appear once the collector reports tablespace disk sizes.",
     [](D d) {
       // DiskFree is a level from diagnose(), not an amount of space. The -1 for no data is caught
       // by `missing`, so the index starts at 0, and the min keeps it from passing the last entry.
       static constexpr const char* kDisk[] = {"below 70% used", "a disk at least 70% used",
                                               "a disk at least 80% used"};
       return std::string(kDisk[std::min<int64_t>(d.DiskFree, 2)]);
     },
     [](D d) { return d.DiskFree == 2 ? "bad" : d.DiskFree == 1 ? "warn" : "ok"; },
     "Free space or grow the disk before it fills: see the tablespaces page."},
    {"diag-deadlocks", "Deadlocks in the last 24 hours", [](D d) { return d.Deadlocks < 0; },
     "Deadlock counts appear after reports of the last 24 hours.",
     [](D d) { return count(d.Deadlocks, "deadlock", "deadlocks"); },
     [](D d) { return d.Deadlocks > 0 ? "warn" : "ok"; },
     "Deadlocks come from transactions that lock rows in different orders: lock in one order."},
    {"diag-memory", "Highest memory use in the last 24 hours", [](D d) { return d.MaxMemUsed.empty(); },
     "Memory figures appear once the collector reports system figures.",
     [](D d) { return d.MaxMemUsedPct > 0 ? d.MaxMemUsed + " (" + pct1(d.MaxMemUsedPct) + ")" : d.MaxMemUsed; },
     [](D d) { return d.MaxMemUsedPct >= 90 ? "warn" : "ok"; },
     "Near full memory leaves no room for the page cache: check work_mem and the connection count."},
    {"diag-load", "Highest load average in the last 24 hours", [](D d) { return d.MaxLoadAvg < 0; },
     "Load figures appear once the collector reports system figures.",
     [](D d) { return fmt::format("{:.2f}", d.MaxLoadAvg); }, [](D d) { return d.WarnLoadAvg ? "warn" : "ok"; },
     "A load above the number of cores means work waits for the CPU: look at the busiest queries."},
};

std::vector<Finding> findings(const dataServerDiag& d) {
  std::vector<Finding> out;
  for (const auto& r : kFindingRules) {
    // The test for missing data comes first, so that a marker such as -1 is never formatted as a
    // figure.
    if (r.missing && r.missing(d))
      out.push_back({r.id, r.title, "no data", "none", r.noDataAdvice});
    else
      out.push_back({r.id, r.title, r.figure(d), r.severity(d), r.advice});
  }
  return out;
}

}  // namespace

// Reads a decimal number with an optional sign. Empty text, a lone sign or any other character
// gives 0, which the locks page takes as a request for the latest report; numbers out of range are
// held at the nearest limit. "+15" gives 15 and "12a" gives 0.
int64_t parseUnixParam(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;  // built negative, so that the minimum fits
  bool over = false;
  for (; i < s.size(); ++i) {
    // Checked even after an overflow, so a long run of digits followed by a letter is still 0 and
    // not the limit.
    if (s[i] < '0' || s[i] > '9') return 0;
    const int digit = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: with v at -922337203685477580 a next digit 8 gives just the
    // minimum, while 9 sets `over`.
    if (!over && (v < (kMin + digit) / 10)) over = true;
    if (!over) v = v * 10 - digit;
  }
  if (over) return neg ? kMin : kMax;
  if (neg) return v;
  // 9223372036854775808 without a sign builds the minimum, whose positive counterpart does not
  // fit, so it is held at the maximum.
  return v == kMin ? kMax : -v;
}

// Ages are measured from the time of the report, not from the clock, so an old report gives the
// same findings whenever it is opened. Figures for the last day come from `recent`. It must run
// before the report is stripped, since it reads tables, indexes and backends.
dataServerDiag diagnose(const statora::Model& m, const db::DiagInfo& recent) {
  dataServerDiag d;
  const int64_t R = m.Metadata.At;
  auto bloat = [](const auto& objects, double& pct, std::string& bytes) {
    int64_t size = 0, waste = 0;
    for (const auto& o : objects) {
      // Negative sizes and bloat are skipped, each on its own. Sizes 800 and 200 with bloat 150
      // and -1 give 150 of 1000, or 15%.
      if (o.Size >= 0) size += o.Size;
      if (o.Bloat >= 0) waste += o.Bloat;
    }
    // The outputs stay untouched unless both sums are positive, which also rules out a division by
    // zero. An empty byte text is what the findings read as no data.
    if (size > 0 && waste > 0) {
      bytes = fmtBytes(static_cast<double>(waste));
      pct = static_cast<double>(waste) / static_cast<double>(size) * 100;
    }
  };
  bloat(m.Tables, d.TableBloatPct, d.TableBloatBytes);
  bloat(m.Indexes, d.IndexBloatPct, d.IndexBloatBytes);
  d.InactiveRS = std::count_if(m.ReplicationSlots.begin(), m.ReplicationSlots.end(),
                               [](const auto& s) { return !s.Active; });
  d.DisabledTC = static_cast<int64_t>(m.DisabledTriggers.size());
  // Seven days before the report, 7 * 86400 seconds. The tests below are strict, so a time exactly
  // at this limit does not count as old.
  const int64_t L = R - 604800;
  for (const auto& t : m.Tables) {
    // The first table with a known vacuum time turns the count from "no data" to 0. Tables with
    // neither time are not counted.
    if (t.LastVacuum > 0 || t.LastAutovacuum > 0) {
      if (d.NoVacuum < 0) d.NoVacuum = 0;
      // Both times must be old: a manual vacuum ten days ago does not count if autovacuum came by
      // two days ago. The analyze count below works the same way.
      if (t.LastVacuum < L && t.LastAutovacuum < L) ++d.NoVacuum;
    }
    if (t.LastAnalyze > 0 || t.LastAutoanalyze > 0) {
      if (d.NoAnalyze < 0) d.NoAnalyze = 0;
      if (t.LastAnalyze < L && t.LastAutoanalyze < L) ++d.NoAnalyze;
    }
  }
  for (const auto& b : m.Backends) {
    // A backend without an open transaction has no start time. If none has one, the count stays
    // negative and the page says there is no data.
    if (b.XactStart <= 0) continue;
    if (d.TxTooLong < 0) d.TxTooLong = 0;
    if (b.XactStart < R - 300) ++d.TxTooLong;
  }
  d.UnusedIdx = std::count_if(m.Indexes.begin(), m.Indexes.end(), [](const auto& i) { return i.IdxScan == 0; });
  d.Deadlocks = recent.Deadlocks;
  d.MaxLoadAvg = recent.MaxLoadAvg;
  if (recent.MaxMemUsed > 0) {
    d.MaxMemUsed = fmtBytes(static_cast<double>(recent.MaxMemUsed));
    int64_t total = 0;
    // The total is the sum of the four memory figures in this report, while the highest use comes
    // from the last day. With 3, 1, 1 and 3 GB the total is 8 GB, so a highest use of 6 GB gives
    // 75%.
    if (m.System) total = m.System->MemUsed + m.System->MemFree + m.System->MemBuffers + m.System->MemCached;
    // Without a highest use there is no share of it to show.
    if (total > 0) d.MaxMemUsedPct = 100.0 * static_cast<double>(recent.MaxMemUsed) / static_cast<double>(total);
  }
  // Strictly above: a load of 4.0 on 4 cores does not warn. Without system figures there is no
  // core count, and so no warning.
  d.WarnLoadAvg = m.System && recent.MaxLoadAvg > static_cast<double>(m.System->NumCores);
  bool anyDisk = false, critical = false, warning = false;
  for (const auto& t : m.Tablespaces) {
    // A tablespace without a known disk size is skipped, which also keeps the division below from
    // a zero divisor.
    if (t.DiskTotal <= 0) continue;
    anyDisk = true;
    const double use = static_cast<double>(t.DiskUsed) * 100 / static_cast<double>(t.DiskTotal);
    if (use >= 80)
      critical = true;
    else if (use >= 70)
      warning = true;
  }
  // The fullest disk decides: disks at 75% and 85% give 2, one at 75% alone gives 1. The -1 means
  // that no tablespace had a disk size.
  d.DiskFree = !anyDisk ? -1 : critical ? 2 : warning ? 1 : 0;
  return d;
}

// Shows lock waiters from one of two sources: stored lock information near the time "t", or the
// latest report. The latest report also serves when nothing is stored near that time, and the page
// is told so through NoneNear.
void handleServerLocks(const PageContext& c, const Request& r, Response& w) {
  auto p = serverPage(c, r, w, " Locks", 4, "/locks");
  if (!p) return;
  const statora::Model& m = *p->report;
  const std::string& v = m.Metadata.Version;
  const bool oldSchema = v == "1.0" || v == "1.1" || v == "1.2";
  const int64_t t = parseUnixParam(util::web::ParseQuery(r).get("t"));
  const bool earlier = t > kLocksLatestUpTo;
  int64_t at = m.Metadata.At;
  db::BlockerInfo blockers;
  bool fromLatest = true;
  if (earlier) {
    auto info = c.db->GetLockInfo(getUserIDFromContext(r.ctx), p->slug, t);
    if (info) {
      at = info->first;
      blockers = std::move(info->second);
      fromLatest = false;
    } else if (info.error().is(db::ErrNoRows)) {
      // A miss is no error: `at` becomes 0 to mark it, and `fromLatest` stays true so the blockers
      // of the latest report are shown.
      at = 0;
    } else {
      VLOG("locks: db failed: {}", info.error());
      render500(c, w, r);
      return;
    }
  }
  // Must come before the strip, because `m` refers to the same report that the strip changes.
  if (fromLatest) blockers = db::GetBlockers(m);
  const int64_t now = c.now();
  const int64_t shown = fromLatest ? m.Metadata.At : at;  // the report the table comes from
  OptReportStrip(*p->report, kStripLocks);
  auto d = p->record(c, {});
  d.set("OldSchema", oldSchema);
  d.set("BlockersAt", std::to_string(at));
  d.set("Blockers", blockersData(blockers, now));
  d.set("HasBlockers", !blockers.empty());
  d.set("AskedEarlier", earlier);
  d.set("NoneNear", earlier && at == 0);
  setTimeText(d, "Asked", earlier ? t : 0, now);
  setTimeText(d, "Shown", shown, now);
  d.set("HasShown", shown > 0);
  // The links step back from the report that is shown, not from the time asked for or the clock.
  // Without a report there is no time to step from, and the keys are left out.
  if (shown > 0) {
    d.set("EarlierMinute", std::to_string(shown - 60));
    d.set("EarlierHour", std::to_string(shown - 3600));
    d.set("EarlierDay", std::to_string(shown - 86400));
  }
  render(c, w, "server/locks.html", d);
}

void handleServerConfig(const PageContext& c, const Request& r, Response& w) {
  auto p = serverPage(c, r, w, " Configuration", 11, "/config");
  if (!p) return;
  Data settings = list();
  // A server that has not reported yet gets the page with its note.
  if (p->report->Metadata.At > 0) {
    auto data = settingsPageData(c, r, w, *p->report, PreNineKey::None, p->slug);
    // settingsPageData is given the response as well, so an empty result ends the request here and
    // nothing more is rendered.
    if (!data) return;
    settings = std::move(*data);
  }
  // The settings were read from the report above; stripping it any earlier would take them away.
  OptReportStrip(*p->report, kStripAll);
  auto d = p->record(c, {});
  util::SetMoved(d, "Settings", std::move(settings));
  render(c, w, "server/config.html", d);
}

void handleServerAlerts(const PageContext& c, const Request& r, Response& w) {
  auto p = serverPage(c, r, w, " Alerts", -1, "/alerts");
  if (!p) return;
  auto info = c.db->GetAlertInfo(getUserIDFromContext(r.ctx), p->slug);
  if (!info) {
    render500(c, w, r);
    return;
  }
  const auto& [settings, status] = *info;
  std::vector<std::string> dbs;
  // The names are copied out before the strip and sorted for the page.
  for (const auto& x : p->report->Databases) dbs.push_back(x.Name);
  std::sort(dbs.begin(), dbs.end());
  OptReportStrip(*p->report, kStripAll);
  auto d = p->record(c, {});
  d.set("HasSettings", settings.has_value());
  d.set("HasStatus", status.has_value());
  const api::AlertSettings none;
  // Both branches are const objects that outlive the reference, so nothing is copied and the code
  // below needs no case for missing settings.
  const api::AlertSettings& s = settings ? *settings : none;
  d.set("Rules", alertRulesData(s, status, p->name));
  d.set("HasRules", !s.Rules.empty());
  targetsData(d, s);
  // Takes the optional and not `s`, so the editor can tell "nothing stored" from stored settings
  // without rules.
  editorData(d, *p, settings);
  d.set("DBList", textList(dbs));
  render(c, w, "server/alerts.html", d);
}

void handleServerChangeAlerts(const PageContext& c, const Request& r, Response& w) {
  auto p = serverPage(c, r, w, " Change Alerts", -1, "/chalerts");
  if (!p) return;
  auto settings = c.db->GetChangeAlertSettings(getUserIDFromContext(r.ctx), p->slug);
  // Two levels: the outer result fails on a database error, while an empty inner optional means
  // that no settings are stored and the page shows none.
  if (!settings) {
    render500(c, w, r);
    return;
  }
  OptReportStrip(*p->report, kStripAll);
  auto d = p->record(c, {});
  const api::AlertSettings none;
  const api::AlertSettings& s = *settings ? **settings : none;
  d.set("HasSettings", settings->has_value());
  Data rules = list();
  for (size_t i = 0; i < s.Rules.size(); ++i) {
    Data x;
    x.set("Index", std::to_string(i));
    x.set("Type", std::to_string(s.Rules[i].RuleType));
    std::string text = caRuleText(s.Rules[i]);
    // As on the alerts page, a rule type without a text is listed by its number.
    x.set("Text", text.empty() ? fmt::format("Unknown rule type {}", s.Rules[i].RuleType) : text);
    rules.push_back(std::move(x));
  }
  d.set("Rules", std::move(rules));
  d.set("HasRules", !s.Rules.empty());
  targetsData(d, s);
  editorData(d, *p, *settings);
  render(c, w, "server/chalerts.html", d);
}

void handleServerDiag(const PageContext& c, const Request& r, Response& w) {
  auto p = serverPage(c, r, w, " Diagnostics", -1, "/diag");
  if (!p) return;
  const statora::Model& m = *p->report;
  std::vector<std::string> collected(m.Metadata.CollectedDBs.begin(), m.Metadata.CollectedDBs.end());
  auto recent = c.db->GetDiagInfo(getUserIDFromContext(r.ctx), p->slug, collected);
  if (!recent) {
    render500(c, w, r);
    return;
  }
  // Worked out before the strip below, since `m` is the same report.
  const dataServerDiag diag = diagnose(m, *recent);
  OptReportStrip(*p->report, kStripAll);
  auto d = p->record(c, {});
  // The figures are also set one by one beside the findings list. Here absent data keeps its
  // marker: a count without data goes out as "-1" and a size as an empty string.
  d.set("TableBloatPct", fmt::format("{:.1f}", diag.TableBloatPct));
  d.set("TableBloatBytes", diag.TableBloatBytes);
  d.set("IndexBloatPct", fmt::format("{:.1f}", diag.IndexBloatPct));
  d.set("IndexBloatBytes", diag.IndexBloatBytes);
  d.set("InactiveRS", std::to_string(diag.InactiveRS));
  d.set("DisabledTC", std::to_string(diag.DisabledTC));
  d.set("NoVacuum", std::to_string(diag.NoVacuum));
  d.set("NoAnalyze", std::to_string(diag.NoAnalyze));
  d.set("TxTooLong", std::to_string(diag.TxTooLong));
  d.set("UnusedIdx", std::to_string(diag.UnusedIdx));
  d.set("DiskFree", std::to_string(diag.DiskFree));
  d.set("Deadlocks", std::to_string(diag.Deadlocks));
  d.set("MaxMemUsed", diag.MaxMemUsed);
  d.set("MaxMemUsedPct", fmt::format("{:.1f}", diag.MaxMemUsedPct));
  d.set("MaxLoadAvg", fmt::format("{:.2f}", diag.MaxLoadAvg));
  d.set("WarnLoadAvg", diag.WarnLoadAvg);
  Data list_ = list();
  int attention = 0;
  // The findings are a temporary that lives as long as the loop, so their strings can be moved
  // out.
  for (auto& f : findings(diag)) {
    Data x;
    x.set("ID", std::string(f.id));
    x.set("Title", std::move(f.title));
    x.set("Figure", std::move(f.figure));
    x.set("Severity", std::string(f.severity));
    x.set("Advice", std::move(f.advice));
    // Compared as text, because comparing two char pointers would test addresses. Neither "ok" nor
    // "none" adds to the count, so missing data does not ask for attention.
    if (std::string_view(f.severity) == "warn" || std::string_view(f.severity) == "bad") ++attention;
    list_.push_back(std::move(x));
  }
  d.set("Findings", std::move(list_));
  d.set("Attention", std::to_string(attention));
  render(c, w, "server/diag.html", d);
}

void handleServerTopk(const PageContext& c, const Request& r, Response& w) {
  auto p = serverPage(c, r, w, " Top k", -1, "/topk");
  if (!p) return;
  const statora::Model& m = *p->report;
  std::vector<std::string> dbs(m.Metadata.CollectedDBs.begin(), m.Metadata.CollectedDBs.end());
  std::sort(dbs.begin(), dbs.end());
  // The views point into the strings of `dbs`, so the vector must be sorted before this line and
  // left unchanged while the set is in use.
  const std::set<std::string_view> collected(dbs.begin(), dbs.end());
  std::set<std::string> schemas;
  // Only schemas of collected databases are offered. The set sorts them and drops duplicates:
  // "public" in two databases is listed once.
  for (const auto& t : m.Tables)
    if (collected.count(t.DBName)) schemas.insert(t.SchemaName);
  // Comes after the schema loop, so the list does not depend on what the mask removes.
  OptReportStrip(*p->report, kStripTopk);
  auto d = p->record(c, {});
  d.set("DBs", textList(dbs));
  d.set("Schemas", textList({schemas.begin(), schemas.end()}));
  d.set("HasDBs", !dbs.empty());
  render(c, w, "server/topk.html", d);
}

}  // namespace vantreld::pages
