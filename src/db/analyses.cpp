// Report analyses of MainDB: statement history, diagnostics, top-k tables
// and the report-time lookups they share.
#include "db/analyses.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/codes/metrics.h"
#include "db/maindb.h"
#include "db/sharing.h"
#include "util/log.h"
#include "util/utf8.h"

namespace db {

namespace {
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt serverGetIDFromNameOrSlug = stmts.add(
    {"serverGetIDFromNameOrSlug", F::QueryRow,
     "SELECT id FROM servers WHERE id=" VANTREL_SQL_SERVER_ID_FOR_SLUG("$1", "$2"), L::Pairs,
     {{"userID"}, {"serverSlug"}}});
Stmt serverGetRepSeriesID = stmts.add(
    {"serverGetRepSeriesID", F::QueryRow,
     "SELECT id FROM series WHERE server_id = $1 AND series.qualifier1 = '' AND series.metric = 1", L::Pairs,
     {{"serverID"}}});
Stmt seriesGetStmtMetrics = stmts.add(
    {"seriesGetStmtMetrics", F::QueryRows,
     "SELECT series.qualifier1, series.metric, timeseries.value FROM series JOIN timeseries ON series.id = "
     "timeseries.series_id WHERE series.server_id = $1 AND series.qualifier1 LIKE $2 AND timeseries.at = "
     "to_timestamp($3)",
     L::Pairs, {{"serverID"}, {"qualifier1"}, {"at"}}});
Stmt getNotBeforeTS = stmts.add(
    {"getNotBeforeTS", F::QueryRow,
     "SELECT min(at) FROM timeseries WHERE series_id = $1 AND at >= $2 AND at <= ($2::timestamp + '1 "
     "hour'::interval)",
     L::Pairs, {{"seriesID"}, {"notBefore"}}});
Stmt getNotAfterTS = stmts.add(
    {"getNotAfterTS", F::QueryRow,
     "SELECT max(at) FROM timeseries WHERE series_id = $1 AND at >= ($2::timestamp - '1 hour'::interval) "
     "AND at <= $2",
     L::Pairs, {{"seriesID"}, {"notAfter"}}});
Stmt getMetricValueAt = stmts.add(
    {"getMetricValueAt", F::QueryRow,
     "SELECT value FROM timeseries WHERE at=$1 AND date_part('week', at) = date_part('week', $1::timestamp) "
     "AND series_id=( SELECT id FROM series WHERE server_id=$2 AND qualifier1=$3 AND metric=$4)",
     L::Pairs, {{"at"}, {"serverID"}, {"qualifier1"}, {"metricID"}}});
Stmt timeseriesGetMinMaxRecent = stmts.add(
    {"timeseriesGetMinMaxRecent", F::QueryRow,
     "SELECT min(value), max(value) FROM timeseries WHERE (at BETWEEN now()-'24 hours'::interval AND now()) "
     "AND series_id=( SELECT id FROM series WHERE server_id=$1 AND qualifier1=$2 AND metric=$3)",
     L::Pairs, {{"serverID"}, {"qualifier1"}, {"metric"}}});
}  // namespace stmt

const StatementGroup& analysisStatements() { return stmts; }

namespace {

// "2024-06-13 12:25:00 UTC": a window edge in an error text.
std::string utcText(TimePoint t) {
  std::string s = FormatTime(std::chrono::floor<std::chrono::seconds>(t));
  return s.substr(0, s.size() - 3) + " UTC";
}

TimePoint fromUnix(int64_t t) { return TimePoint(std::chrono::seconds(t)); }

// The same clock time `days` calendar days earlier in the local time zone.
TimePoint daysBefore(TimePoint t, int days) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  auto sub = t - std::chrono::floor<std::chrono::seconds>(t);
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<TimePoint::duration>(sub);
}

// One series lookup of a top-k candidate: (qualifier, metric) at two times.
struct Lookup {
  std::string qualifier;
  int metric = 0;
  bool afterPrev = false;  // made only when the previous lookup found its values
  std::optional<std::pair<double, double>> values;  // none: the lookup failed
};

// Lookups per round trip.
constexpr size_t kLookupChunk = 256;

// Runs each lookup as getMetricValuesAt does (its own read-only transaction,
// the second value read only when the first was found, the same failure
// lines) but sends a chunk of lookups per round trip on one connection: each
// one's BEGIN, two statements and ROLLBACK, then a sync point, so a failure
// stays within its lookup.
void lookupValues(Pool& pool, const MainDQL& dql, TimePoint t1, TimePoint t2, int64_t serverID,
                  std::vector<Lookup>& lookups) {
  util::Result<PooledConn> conn = util::Error();
  size_t next = 0;
  while (next < lookups.size()) {
    if (!conn.ok() || !*conn || !(*conn)->ok()) {
      conn = util::Error();  // a discarded connection gives its slot back before the next is asked for
      conn = pool.Acquire();
      if (!conn.ok()) {
        VLOG("DAL: view: {}", conn.error());
        return;  // every remaining lookup fails
      }
    }
    const size_t end = std::min(lookups.size(), next + kLookupChunk);
    std::vector<BatchItem> items;
    items.reserve((end - next) * 4);
    for (size_t i = next; i < end; i++) {
      items.push_back({"BEGIN READ ONLY", {}, true});
      items.push_back(dql.item(stmt::getMetricValueAt, {t1, serverID, lookups[i].qualifier, lookups[i].metric}));
      items.push_back(dql.item(stmt::getMetricValueAt, {t2, serverID, lookups[i].qualifier, lookups[i].metric}));
      items.push_back({"ROLLBACK", {}, true, true});
    }
    auto results = (*conn)->Pipeline(items);
    if (!results) {
      // The connection failed: this chunk's lookups fail, the rest go on
      // a new connection.
      VLOG("DAL: view: {}", results.error());
      conn->discard();
      next = end;
      continue;
    }
    size_t i = next;
    for (; i < end; i++) {
      const size_t k = (i - next) * 4;
      const auto& r = *results;
      if (lookups[i].afterPrev && (i == 0 || !lookups[i - 1].values)) {
        // not made
      } else if (!r[k].err.ok()) {
        VLOG("DAL: view: {}", r[k].err);
      } else if (auto v1 = dql.resultRow<double>(stmt::getMetricValueAt, items[k + 1].params, r[k + 1])) {
        if (auto v2 = dql.resultRow<double>(stmt::getMetricValueAt, items[k + 2].params, r[k + 2]))
          lookups[i].values = std::make_pair(std::get<0>(*v1), std::get<0>(*v2));
      }
      if (!r[k + 3].err.ok()) break;  // the transaction may still be open
    }
    if (i < end) {
      // A failed lookup left its transaction open: end it before the rest.
      if (!(*conn)->Exec("ROLLBACK").ok()) conn->discard();
      next = i + 1;
    } else {
      next = end;
    }
  }
}

// Splits a statement qualifier "db/queryid" at its last "/"; none when
// there is no "/", it stands first, or the database part is not `db`.
std::optional<std::string> stmtKey(const std::string& qualifier, const std::string& db) {
  size_t p = qualifier.rfind('/');
  if (p == std::string::npos || p == 0) return std::nullopt;
  if (std::string_view(qualifier).substr(0, p) != db) return std::nullopt;
  return qualifier.substr(p + 1);
}

// The first time at or after notBefore and the last at or before notAfter
// of a series, read on the caller's transaction.
util::Result<std::pair<TimePoint, TimePoint>> timestampsIn(const MainDQL& dql, Tx& tx, int64_t seriesID,
                                                           TimePoint notBefore, TimePoint notAfter) {
  // TimePoint parameters go out in UTC.
  auto first = dql.queryRow<std::optional<TimePoint>>(tx, stmt::getNotBeforeTS, {seriesID, notBefore});
  if (!first) return first.error();
  if (!std::get<0>(*first)) return util::errorf("no notBefore time {} for series {}", utcText(notBefore), seriesID);
  auto last = dql.queryRow<std::optional<TimePoint>>(tx, stmt::getNotAfterTS, {seriesID, notAfter});
  if (!last) return last.error();
  if (!std::get<0>(*last)) return util::errorf("no notAfter time {} for series {}", utcText(notAfter), seriesID);
  return std::make_pair(*std::get<0>(*first), *std::get<0>(*last));
}

}  // namespace

util::Result<std::pair<TimePoint, TimePoint>> AnalysisDB::getTimestamps(int64_t seriesID, TimePoint notBefore,
                                                                    TimePoint notAfter) {
  const MainDQL& dql = *dql_;
  return inTx<std::pair<TimePoint, TimePoint>>(
      *dal_, false, [&](Tx& tx) { return timestampsIn(dql, tx, seriesID, notBefore, notAfter); });
}

util::Result<std::pair<double, double>> AnalysisDB::getMetricValuesAt(TimePoint t1, TimePoint t2, int64_t serverID,
                                                                  const std::string& qualifier, int metricID) {
  std::pair<double, double> out;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto v1 = dql.queryRow<double>(tx, stmt::getMetricValueAt, {t1, serverID, qualifier, metricID});
    if (!v1) return v1.error();
    auto v2 = dql.queryRow<double>(tx, stmt::getMetricValueAt, {t2, serverID, qualifier, metricID});
    if (!v2) return v2.error();
    out = {std::get<0>(*v1), std::get<0>(*v2)};
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

// The server a user names by slug and its last report, decoded; found is
// false (no error) when the server has no report yet.
static util::Error lastReportOf(const MainDQL& dql, Tx& tx, int64_t userID, const std::string& slug, int64_t& serverID,
                                statora::Model& report, bool& found) {
  auto sid = dql.queryRow<int64_t>(tx, stmt::serverGetIDFromNameOrSlug, {userID, slug});
  if (!sid) return sid.error();
  serverID = std::get<0>(*sid);
  auto last = dql.queryRow<std::optional<std::string>>(tx, stmt::serverGetJustTheLastReport, {serverID});
  if (!last) return last.error();
  if (!std::get<0>(*last)) {
    VLOG("no last report for server {}", serverID);
    return {};
  }
  if (util::Error e = statora::Decode(*std::get<0>(*last), report); !e.ok()) {
    VLOG("bad json: {}", e);
    return e;
  }
  found = true;
  return {};
}

util::Result<TimeRangeStmts> AnalysisDB::GetTimeRangeStmts(int64_t userID, const std::string& slug,
                                                       const std::string& dbName, int64_t from, int64_t to) {
  TimeRangeStmts out;
  statora::Model report;
  std::map<std::string, api::StmtInfo> atFrom, atTo;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    int64_t serverID = 0;
    bool found = false;
    if (util::Error e = lastReportOf(dql, tx, userID, slug, serverID, report, found); !e.ok()) return e;
    if (!found) return {};
    auto rs = dql.queryRow<int64_t>(tx, stmt::serverGetRepSeriesID, {serverID});
    if (!rs) return rs.error();
    auto ts = timestampsIn(dql, tx, std::get<0>(*rs), fromUnix(from), fromUnix(to));
    if (!ts) return ts.error();
    if (ts->second < ts->first) return {};
    out.From = UnixSeconds(ts->first);
    out.To = UnixSeconds(ts->second);

    const std::string pattern = dbName + "/%";
    for (auto [at, into] : {std::pair{out.From, &atFrom}, std::pair{out.To, &atTo}}) {
      util::Error e = dql.queryRows<std::string, int, double>(
          tx, stmt::seriesGetStmtMetrics, {serverID, pattern, at},
          [&, into = into](const std::string& qualifier, int metric, double value) {
            auto key = stmtKey(qualifier, dbName);
            if (!key) return true;
            api::StmtInfo& s = (*into)[*key];
            if (metric == api::metric::StmtCalls) s.Calls = value;
            if (metric == api::metric::StmtTotalTime) s.TotalTime = value;
            if (metric == api::metric::StmtRows) s.Rows = value;
            return true;
          });
      if (!e.ok()) return e;
    }
    return {};
  });
  if (!err.ok()) return err;
  if (atTo.empty()) return out;

  for (auto& [key, s] : atTo) {
    auto a = atFrom.find(key);
    if (a == atFrom.end()) continue;
    s.Calls -= a->second.Calls;
    s.TotalTime -= a->second.TotalTime;
    s.Rows -= a->second.Rows;
  }
  for (const statora::Statement& st : report.Statements) {
    if (st.DBName != dbName) continue;
    auto b = atTo.find(std::to_string(st.QueryID));
    if (b == atTo.end() || !(b->second.Calls > 0)) continue;
    api::StmtInfo& s = b->second;
    s.AvgTime = s.TotalTime / s.Calls;
    s.UserName = st.UserName;
    s.Query = st.Query;
    out.Stmts.push_back(s);
  }
  return out;
}

util::Result<DiagInfo> AnalysisDB::GetDiagInfo(int64_t userID, const std::string& slug,
                                           const std::vector<std::string>& dbNames) {
  DiagInfo out;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto sid = dql.queryRow<int64_t>(tx, stmt::serverGetIDFromNameOrSlug, {userID, slug});
    if (!sid) return sid.error();
    const int64_t serverID = std::get<0>(*sid);
    auto minMax = [&](const std::string& qualifier, int metric) {
      return dql.queryRow<std::optional<double>, std::optional<double>>(tx, stmt::timeseriesGetMinMaxRecent,
                                                                       {serverID, qualifier, metric});
    };
    for (const std::string& name : dbNames) {
      auto mm = minMax(name, api::metric::DBDeadlocks);
      if (!mm) return mm.error();
      const auto& [lo, hi] = *mm;
      if (!lo || !hi) continue;
      if (out.Deadlocks == -1) out.Deadlocks = 0;
      if (*hi - *lo > 0) out.Deadlocks += static_cast<int64_t>(*hi - *lo);
    }
    auto mem = minMax("", api::metric::MemUsed);
    if (!mem) return mem.error();
    if (std::get<1>(*mem)) out.MaxMemUsed = static_cast<int64_t>(*std::get<1>(*mem));
    auto load = minMax("", api::metric::LoadAvg);
    if (!load) return load.error();
    if (std::get<1>(*load)) out.MaxLoadAvg = *std::get<1>(*load);
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

std::pair<api::WRespTopK, util::Error> AnalysisDB::TopK(int64_t userID, const api::WReqTopK& req) {
  api::WRespTopK resp;
  const MainDQL& dql = *dql_;
  int64_t serverID = 0;
  size_t per = 0;
  std::vector<Lookup> lookups;
  std::optional<std::pair<TimePoint, TimePoint>> window;  // set when the lookups are to run
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    bool found = false;
    statora::Model report;
    if (util::Error e = lastReportOf(dql, tx, userID, req.Server, serverID, report, found); !e.ok()) return e;
    if (!found) return {};
    auto rs = dql.queryRow<int64_t>(tx, stmt::serverGetRepSeriesID, {serverID});
    if (!rs) return rs.error();
    const TimePoint now = std::chrono::system_clock::now();
    auto ts = timestampsIn(dql, tx, std::get<0>(*rs), daysBefore(now, 7), now);
    if (!ts) return ts.error();
    const auto [first, lastAt] = *ts;
    if (lastAt < first) return {};

    const bool schemaFilter = !req.Schema.empty() && req.Schema != "(any)";
    const std::string pred = util::utf8Lower(req.PredVal);
    auto passes = [&](const std::string& db, const std::string& schema, const std::string& name) {
      if (db != req.DB || (schemaFilter && schema != req.Schema)) return false;
      if (pred.empty()) return true;
      bool contains = util::utf8Lower(name).find(pred) != std::string::npos;
      return req.PredOp == 0 ? contains : !contains;
    };
    if (req.What == 101 || req.What == 102) {
      for (const statora::Table& t : report.Tables)
        if (passes(t.DBName, t.SchemaName, t.Name)) resp.Entries.push_back({t.Name, t.SchemaName, "", 0});
    } else if (req.What == 201) {
      for (const statora::Index& x : report.Indexes)
        if (passes(x.DBName, x.SchemaName, x.Name)) resp.Entries.push_back({x.Name, x.SchemaName, x.TableName, 0});
    }

    // Sizes: one lookup per candidate; row counts: live rows, then dead rows
    // (counted only when the live rows were found).
    std::vector<int> metrics;
    if (req.What == 101) metrics = {api::metric::TableSize};
    if (req.What == 201) metrics = {api::metric::IndexSize};
    if (req.What == 102) metrics = {api::metric::TableLiveTuples, api::metric::TableDeadTuples};
    per = metrics.size();
    lookups.reserve(resp.Entries.size() * per);
    for (const api::TopKEntry& e : resp.Entries)
      for (size_t j = 0; j < per; j++)
        lookups.push_back({req.DB + "." + e.SchemaName + "." + e.Name, metrics[j], j > 0, std::nullopt});
    window = {first, lastAt};
    return {};
  });
  // The lookups run after the transaction above has given back its
  // connection: a request holds one pooled connection at a time, so requests
  // at the pool's maximum cannot all wait for a second one.
  if (window && err.ok()) {
    lookupValues(*dal_->DB(), dql, window->first, window->second, serverID, lookups);
    for (size_t i = 0; i < resp.Entries.size() && per > 0; i++) {
      const auto& a = lookups[i * per].values;
      if (!a) continue;
      if (per == 1) {
        resp.Entries[i].Metric = a->second - a->first;
      } else if (const auto& b = lookups[i * per + 1].values) {
        resp.Entries[i].Metric = (b->second + a->second) - (b->first + a->first);
      }
    }
  }
  resp.SortAndLimit(req.Order, req.Limit);
  return {std::move(resp), std::move(err)};
}

}  // namespace db
