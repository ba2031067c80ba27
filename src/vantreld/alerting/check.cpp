/*
 * Evaluates alerting rules against one report and gives each rule, in order, its own list of
 * results. checkRules calls evaluate, which uses the rule type to pick the function for
 * server-wide, database, table, tablespace or statement rules. A list is never empty: it holds
 * either breaches or a single OK or not-applicable result, and the object rules leave that choice
 * to Walk. Thresholds with a unit are brought to bytes, seconds or, for statements, milliseconds
 * before the comparison, and an unknown unit makes the rule not applicable. Nothing is kept
 * between calls.
 */
#include "vantreld/alerting/check.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "api/codes/rules.h"
#include "db/lsn.h"
#include "util/log.h"
#include "util/utf8.h"

namespace vantreld {

namespace rule = api::rule;

namespace {

using api::AlertingRule;
using Status = api::AlertingRuleStatus;
using StatusList = util::json::List<Status>;

// The byte tables are indexed by the unit code itself, the time tables by the distance from
// rule::Seconds. Their order must follow the codes, and a new unit needs an entry in both the
// factor and the name table.
constexpr double kByteFactors[] = {0, 1, 1024, 1048576, 1073741824, 1099511627776.0};
constexpr std::string_view kByteNames[] = {"", "bytes", "KiB", "MiB", "GiB", "TiB"};
constexpr double kTimeFactors[] = {1, 60, 3600, 86400};
constexpr std::string_view kTimeNames[] = {"seconds", "minutes", "hours", "days"};

Status withStatus(int64_t code) {
  Status s;
  s.Status = code;
  return s;
}
Status notApplicable() { return withStatus(rule::NotApplicable); }
Status ok() { return withStatus(rule::OK); }
// The value is kept in base units whatever unit the rule uses: "bytes", "seconds", "%" or an empty
// text for plain counts.
Status breach(double value, std::string units) {
  Status s = withStatus(rule::Breached);
  s.Value = value;
  s.Units = std::move(units);
  return s;
}

StatusList one(Status s) {
  StatusList l;
  l.push_back(std::move(s));
  return l;
}

// The objects of one object rule: the breaches in object order, or the
// single not-applicable or OK result.
class Walk {
 public:
  // Called for an object that passed the filter and had usable data, even if it does not breach.
  // With no such object the rule is not applicable; with some but no breach it is OK.
  void qualified() { any_ = true; }
  void breached(Status s) {
    any_ = true;
    breaches_.push_back(std::move(s));
  }
  StatusList result() && {
    if (!any_) return one(notApplicable());
    if (breaches_.empty()) return one(ok());
    return std::move(breaches_);
  }

 private:
  bool any_ = false;
  StatusList breaches_;
};

// A whole of 0 gives NaN or infinity, so callers either rule it out first or test the result with
// isfinite.
double pct(double part, double whole) { return part * 100 / whole; }

// a - b, saturating instead of overflowing.
int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  // Overflow goes upwards only when b is negative and downwards only when it is positive, so the
  // sign of b picks the limit.
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// ---- server-wide rules ----

StatusList countRule(int64_t value, bool applicable, double v1) {
  if (!applicable) return one(notApplicable());
  // The limit loses its fraction and must be exceeded: 2.9 becomes 2, so a count of 2 is OK and 3
  // is a breach.
  if (value > truncToInt64(v1)) return one(breach(static_cast<double>(value), ""));
  return one(ok());
}

StatusList serverRule(const statora::Model& m, const AlertingRule& r) {
  const double v1 = r.Value1;
  const int64_t at = m.Metadata.At;
  switch (r.RuleType) {
    case rule::WALFiles: return countRule(m.WALCount, m.WALCount >= 0, v1);
    case rule::WALReadyFiles: return countRule(m.WALReadyCount, m.WALReadyCount >= 0, v1);
    case rule::InactiveSlots: {
      int64_t n = 0;
      for (const auto& s : m.ReplicationSlots)
        if (!s.Active) ++n;
      return countRule(n, !m.ReplicationSlots.empty(), v1);
    }
    case rule::ReplWriteLag: case rule::ReplFlushLag: case rule::ReplReplayLag: {
      auto b = byteFactor(r.Unit1);
      if (m.ReplicationOutgoing.empty() || !b) return one(notApplicable());
      for (const auto& o : m.ReplicationOutgoing) {
        int64_t v = r.RuleType == rule::ReplWriteLag   ? o.WriteLag
                    : r.RuleType == rule::ReplFlushLag ? o.FlushLag
                                                       : o.ReplayLag;
        // The first entry over the limit ends the rule, so there is at most one breach, and its
        // value is not necessarily the largest lag.
        if (static_cast<double>(v) > *b * v1) return one(breach(static_cast<double>(v), "bytes"));
      }
      return one(ok());
    }
    case rule::StandbyLagBytes: {
      auto b = byteFactor(r.Unit1);
      auto [d, valid] = db::lsnDiff(m.LastWALReceiveLSN, m.LastWALReplayLSN);
      if (!b || !valid) return one(notApplicable());
      if (d > truncToInt64(v1 * *b)) return one(breach(static_cast<double>(d), "bytes"));
      return one(ok());
    }
    case rule::StandbyLagTime: {
      auto t = timeFactor(r.Unit1);
      auto [d, valid] = db::lsnDiff(m.LastWALReceiveLSN, m.LastWALReplayLSN);
      if (!t || !valid) return one(notApplicable());
      // With nothing left to replay the lag is 0; otherwise the age of the last replayed
      // transaction would grow while the primary is idle. A report at 1000 with a replay at 940
      // gives 60 seconds, which a limit of 1 minute does not flag.
      int64_t v = d <= 0 ? 0 : std::max<int64_t>(0, sub(at, m.LastXActReplayTimestamp));
      if (static_cast<double>(v) > *t * v1) return one(breach(static_cast<double>(v), "seconds"));
      return one(ok());
    }
    case rule::BackendsWaitingLocks: {
      int64_t n = 0;
      for (const auto& b : m.Backends)
        if (b.WaitEventType == "Lock" || (b.WaitEventType == "waiting" && b.WaitEvent == "waiting")) ++n;
      return countRule(n, !m.Backends.empty(), v1);
    }
    case rule::BackendsIdleInTx: {
      int64_t n = 0;
      // The prefix test also takes in "idle in transaction (aborted)".
      for (const auto& b : m.Backends)
        if (b.State.rfind("idle in transaction", 0) == 0) ++n;
      return countRule(n, !m.Backends.empty(), v1);
    }
    case rule::LongTransactions: {
      auto t = timeFactor(r.Unit1);
      if (!t) return one(notApplicable());
      // Two limits work together: Value1 with its unit is the age, Value2 the number of
      // transactions. 5 minutes and 2 mean a breach from the third transaction older than 300
      // seconds.
      int64_t limit = truncToInt64(v1 * *t);
      int64_t n = 0;
      for (const auto& b : m.Backends)
        if (b.XactStart > 0 && sub(at, b.XactStart) > limit) ++n;
      return countRule(n, true, r.Value2);
    }
    case rule::TxIDAge: {
      if (m.NextXid <= 0 || m.OldestXid <= 0) return one(notApplicable());
      // Both IDs are above 0 here, so the subtraction cannot overflow. Value1 counts in billions:
      // 1.5 means 1500000000.
      int64_t v = m.NextXid - m.OldestXid;
      if (static_cast<double>(v) > 1000000000.0 * v1) return one(breach(static_cast<double>(v), ""));
      return one(ok());
    }
    case rule::CheckpointAge: {
      auto t = timeFactor(r.Unit1);
      if (m.CheckpointTime <= 0 || !t) return one(notApplicable());
      int64_t v = sub(at, m.CheckpointTime);
      if (v > truncToInt64(v1 * *t)) return one(breach(static_cast<double>(v), "seconds"));
      return one(ok());
    }
  }
  return one(notApplicable());
}

// ---- database rules ----

// "autovacuum_freeze_max_age" as a number above 0.
std::optional<double> freezeMaxAge(const statora::Model& m) {
  auto it = m.Settings.find("autovacuum_freeze_max_age");
  if (it == m.Settings.end()) return std::nullopt;
  std::string_view s = it->second.Setting;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double f = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  // The number must take up the whole text: "200000000x" is refused, not read as its leading
  // digits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Written as a negation so that NaN is refused too; the caller divides by the result.
  if (!(f > 0)) return std::nullopt;
  return f;
}

StatusList databaseRule(const statora::Model& m, const AlertingRule& r) {
  const double v1 = r.Value1;
  // Two rule types need factor, and they return when it is missing. The loop dereferences it in
  // just those cases, so a new case that uses it must be set up here first.
  std::optional<double> factor;
  if (r.RuleType == rule::DBFrozenXIDAgePct) {
    factor = freezeMaxAge(m);
    if (!factor) return one(notApplicable());
  } else if (r.RuleType == rule::DBSize) {
    factor = byteFactor(r.Unit1);
    if (!factor) return one(notApplicable());
  }
  Walk w;
  for (const auto& d : m.Databases) {
    if (!matchFilter(d.Name, r.Filter)) continue;
    auto hit = [&](double v, const char* units) {
      Status s = breach(v, units);
      s.Database = d.Name;
      w.breached(std::move(s));
    };
    switch (r.RuleType) {
      case rule::DBBackends:
        w.qualified();
        if (d.NumBackends > truncToInt64(v1)) hit(static_cast<double>(d.NumBackends), "");
        break;
      case rule::DBConnLimitPct: {
        // A limit of 0 or below, such as PostgreSQL's -1 for no limit, leaves no share to compute.
        // 45 of 50 connections give 90%.
        if (d.DatConnLimit <= 0) break;
        double v = pct(static_cast<double>(d.NumBackends), static_cast<double>(d.DatConnLimit));
        if (!std::isfinite(v)) break;
        w.qualified();
        if (v > v1) hit(v, "%");
        break;
      }
      case rule::DBCommitPct: {
        if (d.XactCommit <= 0 || d.XactRollback <= 0) break;
        double c = static_cast<double>(d.XactCommit);
        double v = pct(c, c + static_cast<double>(d.XactRollback));
        if (!std::isfinite(v)) break;
        w.qualified();
        // A low share is the bad case here, so the comparison is turned round: 900 commits and 100
        // rollbacks give 90%, which breaches a limit of 95 but not one of 90.
        if (v1 > v) hit(v, "%");
        break;
      }
      case rule::DBFrozenXIDAgePct: {
        if (d.AgeDatFrozenXid <= 0) break;
        double v = pct(static_cast<double>(d.AgeDatFrozenXid), *factor);
        if (!std::isfinite(v)) break;
        w.qualified();
        if (v > v1) hit(v, "%");
        break;
      }
      case rule::DBSize:
        if (d.Size < 0) break;
        w.qualified();
        if (d.Size > truncToInt64(*factor * v1)) hit(static_cast<double>(d.Size), "bytes");
        break;
      case rule::DBDisabledTriggers: {
        w.qualified();
        int64_t n = 0;
        for (const auto& t : m.DisabledTriggers)
          if (t.DBName == d.Name) ++n;
        if (n > truncToInt64(v1)) hit(static_cast<double>(n), "");
        break;
      }
      case rule::DBCacheHitPct: {
        if (d.BlksHit <= 0) break;
        double h = static_cast<double>(d.BlksHit);
        double v = pct(h, h + static_cast<double>(d.BlksRead));
        if (!std::isfinite(v)) break;
        w.qualified();
        if (v1 > v) hit(v, "%");
        break;
      }
    }
  }
  return std::move(w).result();
}

// ---- table rules ----

StatusList tableRule(const statora::Model& m, const AlertingRule& r) {
  const double v1 = r.Value1;
  const int64_t at = m.Metadata.At;
  std::optional<double> factor;
  switch (r.RuleType) {
    case rule::TableAutovacuumAge: case rule::TableAutoanalyzeAge:
    case rule::TableVacuumAge: case rule::TableAnalyzeAge:
      factor = timeFactor(r.Unit1);
      if (!factor) return one(notApplicable());
      break;
    case rule::TableBloat: case rule::TableSize:
      factor = byteFactor(r.Unit1);
      if (!factor) return one(notApplicable());
      break;
  }
  Walk w;
  for (const auto& t : m.Tables) {
    if (!matchTableFilter(t, r.Filter)) continue;
    auto hit = [&](double v, const char* units) {
      Status s = breach(v, units);
      s.Database = t.DBName;
      s.Table = t.SchemaName + "." + t.Name;
      w.breached(std::move(s));
    };
    switch (r.RuleType) {
      case rule::TableAutovacuumAge: case rule::TableAutoanalyzeAge:
      case rule::TableVacuumAge: case rule::TableAnalyzeAge: {
        int64_t last = r.RuleType == rule::TableAutovacuumAge    ? t.LastAutovacuum
                       : r.RuleType == rule::TableAutoanalyzeAge ? t.LastAutoanalyze
                       : r.RuleType == rule::TableVacuumAge      ? t.LastVacuum
                                                                 : t.LastAnalyze;
        // Without a recorded run there is nothing to measure from, so the table is left out
        // instead of getting an enormous age. If that holds for all matching tables, the rule is
        // not applicable.
        if (last <= 0) break;
        w.qualified();
        int64_t v = sub(at, last);
        if (v > truncToInt64(v1 * *factor)) hit(static_cast<double>(v), "seconds");
        break;
      }
      case rule::TableBloat:
        if (t.Bloat < 0) break;
        w.qualified();
        if (t.Bloat > truncToInt64(*factor * v1)) hit(static_cast<double>(t.Bloat), "bytes");
        break;
      case rule::TableBloatPct: {
        if (t.Bloat < 0 || t.Size <= 0) break;
        double v = pct(static_cast<double>(t.Bloat), static_cast<double>(t.Size));
        if (!std::isfinite(v)) break;
        w.qualified();
        if (v > v1) hit(v, "%");
        break;
      }
      case rule::TableSize:
        if (t.Size < 0) break;
        w.qualified();
        if (t.Size > truncToInt64(*factor * v1)) hit(static_cast<double>(t.Size), "bytes");
        break;
      case rule::TableCacheHitPct: {
        // The counters are added as doubles, so large values cannot overflow an integer. 30 blocks
        // read and 70 hit give 70%; without reads the table is not judged.
        double rd = static_cast<double>(t.HeapBlksRead) + static_cast<double>(t.ToastBlksRead) +
                    static_cast<double>(t.TidxBlksRead);
        if (!(rd > 0)) break;
        double h = static_cast<double>(t.HeapBlksHit) + static_cast<double>(t.ToastBlksHit) +
                   static_cast<double>(t.TidxBlksHit);
        double v = pct(h, rd + h);
        if (!std::isfinite(v)) break;
        w.qualified();
        if (v1 > v) hit(v, "%");
        break;
      }
    }
  }
  return std::move(w).result();
}

// ---- tablespace rules ----

StatusList tablespaceRule(const statora::Model& m, const AlertingRule& r) {
  const double v1 = r.Value1;
  std::optional<double> factor;
  if (r.RuleType == rule::TablespaceSize) {
    factor = byteFactor(r.Unit1);
    if (!factor) return one(notApplicable());
  }
  Walk w;
  for (const auto& ts : m.Tablespaces) {
    if (!matchFilter(ts.Name, r.Filter)) continue;
    auto hit = [&](double v, const char* units) {
      Status s = breach(v, units);
      s.Tablespace = ts.Name;
      w.breached(std::move(s));
    };
    switch (r.RuleType) {
      case rule::TablespaceSize:
        if (ts.Size < 0) break;
        w.qualified();
        if (ts.Size > truncToInt64(*factor * v1)) hit(static_cast<double>(ts.Size), "bytes");
        break;
      case rule::TablespaceDiskFreePct: case rule::TablespaceInodesFreePct: {
        int64_t used = r.RuleType == rule::TablespaceDiskFreePct ? ts.DiskUsed : ts.InodesUsed;
        int64_t total = r.RuleType == rule::TablespaceDiskFreePct ? ts.DiskTotal : ts.InodesTotal;
        // Unusable figures are skipped, and a total above 0 makes an isfinite test needless. With
        // 180 of 200 used, 10% is free, which breaches a limit of 15.
        if (total <= 0 || used < 0 || used > total) break;
        double v = pct(static_cast<double>(total - used), static_cast<double>(total));
        w.qualified();
        if (v1 > v) hit(v, "%");
        break;
      }
    }
  }
  return std::move(w).result();
}

// ---- statement rules ----

// The statements' queries in lower case, made once per report when a
// filtered statement rule first needs them.
class LoweredQueries {
 public:
  explicit LoweredQueries(const statora::Model& m) : m_(m) {}
  const std::string& operator[](size_t i) {
    // Filled on first use and then indexed like m_.Statements, so the model must not change while
    // this object is in use. There is no lock; checkRules keeps one object per call.
    if (!made_) {
      q_.reserve(m_.Statements.size());
      for (const auto& st : m_.Statements) q_.push_back(lowerText(st.Query));
      made_ = true;
    }
    return q_[i];
  }

 private:
  const statora::Model& m_;
  std::vector<std::string> q_;
  bool made_ = false;
};

StatusList statementRule(const statora::Model& m, const AlertingRule& r, LoweredQueries& lowered) {
  auto t = timeFactor(r.Unit1);
  if (!t) return one(notApplicable());
  // Statement times are compared in milliseconds: 2 minutes become 2 * 60 * 1000 = 120000. A
  // breach is converted back to seconds.
  const double limitMs = r.Value1 * *t * 1000;
  // Only the filter's text matters here, as a substring regardless of case; an empty one lets
  // every statement through.
  std::string needle = r.Filter ? lowerText(r.Filter->Value) : std::string();
  Walk w;
  for (size_t i = 0; i < m.Statements.size(); i++) {
    const auto& st = m.Statements[i];
    if (!needle.empty() && lowered[i].find(needle) == std::string::npos) continue;
    double v = r.RuleType == rule::StmtMaxTime ? st.MaxTime : st.TotalTime / static_cast<double>(st.Calls);
    // A mean over no calls is no number: such a statement is not judged.
    if (!std::isfinite(v)) continue;
    w.qualified();
    if (v > limitMs) {
      Status s = breach(v / 1000, "seconds");
      s.Query = st.Query;
      w.breached(std::move(s));
    }
  }
  return std::move(w).result();
}

StatusList evaluate(const statora::Model& m, const AlertingRule& r, LoweredQueries& lowered) {
  const int64_t t = r.RuleType;
  // These tests rely on the codes of a group being consecutive. A new code inside a range also
  // needs its case in the function called.
  if (t >= rule::WALFiles && t <= rule::CheckpointAge) return serverRule(m, r);
  if (t >= rule::DBBackends && t <= rule::DBCacheHitPct) return databaseRule(m, r);
  if (t >= rule::TableAutovacuumAge && t <= rule::TableCacheHitPct) return tableRule(m, r);
  if (t >= rule::TablespaceSize && t <= rule::TablespaceInodesFreePct) return tablespaceRule(m, r);
  if (t == rule::StmtMaxTime || t == rule::StmtMeanTime) return statementRule(m, r, lowered);
  // An unknown type still yields a result, which keeps the lists lined up with the rules.
  VLOG("warning: unknown rule type {} in rules", t);
  return one(notApplicable());
}

bool predicateMatch(std::string_view name, int64_t pred, std::string_view value) {
  // Matching is case-sensitive. An empty value matches any name for Contains, BeginsWith and
  // EndsWith and none for NotContains; an unknown predicate matches nothing.
  switch (pred) {
    case rule::Contains: return name.find(value) != std::string_view::npos;
    case rule::NotContains: return name.find(value) == std::string_view::npos;
    case rule::BeginsWith: return name.substr(0, value.size()) == value;
    // Without the size test the subtraction would wrap round for a short name and substr would
    // throw.
    case rule::EndsWith: return name.size() >= value.size() && name.substr(name.size() - value.size()) == value;
    case rule::Equals: return name == value;
  }
  return false;
}

}  // namespace

std::optional<double> byteFactor(int64_t unit) {
  if (unit < rule::Plain || unit > rule::TiB) return std::nullopt;
  return kByteFactors[unit];
}

std::optional<double> timeFactor(int64_t unit) {
  if (unit < rule::Seconds || unit > rule::Days) return std::nullopt;
  return kTimeFactors[unit - rule::Seconds];
}

std::string_view byteUnitName(int64_t unit) {
  return unit >= rule::Bytes && unit <= rule::TiB ? kByteNames[unit] : std::string_view();
}

std::string_view timeUnitName(int64_t unit) {
  return unit >= rule::Seconds && unit <= rule::Days ? kTimeNames[unit - rule::Seconds] : std::string_view();
}

int64_t truncToInt64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Converting a double outside the int64 range is undefined, so both ends are clamped. The upper
  // test uses 2^63 because the largest int64 has no exact double. NaN becomes the maximum, a limit
  // that no int64 can exceed.
  if (std::isnan(x) || x >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

bool matchFilter(std::string_view name, const std::optional<api::Filter>& f) {
  if (!f || f->FilterType == rule::NoFilter) return true;
  // Other filter types, rule::DatabaseFilter among them, match nothing here, so a rule with one
  // ends up not applicable.
  if (f->FilterType != rule::NameFilter) return false;
  return predicateMatch(name, f->Predicate, f->Value);
}

bool matchTableFilter(const statora::Table& t, const std::optional<api::Filter>& f) {
  if (!f || f->FilterType == rule::NoFilter) return true;
  // The name is tested in the form db.schema.table: BeginsWith "app.public." finds the tables of
  // that schema in app, while "public." would need a database called public.
  if (f->FilterType == rule::NameFilter)
    return predicateMatch(t.DBName + "." + t.SchemaName + "." + t.Name, f->Predicate, f->Value);
  if (f->FilterType == rule::DatabaseFilter) return t.DBName == f->Value;
  return false;
}

api::AlertStatus checkRules(const statora::Model& m, const api::AlertSettings& s) {
  api::AlertStatus out;
  out.Version = 1;
  out.RuleStatus.reserve(s.Rules.size());
  // Shared by the rules of this call, so the queries are lowered at most once however many
  // statement rules have filters.
  LoweredQueries lowered(m);
  for (const auto& r : s.Rules) out.RuleStatus.push_back(evaluate(m, r, lowered));
  return out;
}

std::string lowerText(std::string_view s) { return util::utf8Lower(s); }

}  // namespace vantreld
