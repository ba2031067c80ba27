// Storage of uploaded reports and their time-series samples.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "db/servers.h"
#include "db/metrics.h"
#include "util/log.h"

namespace db {

namespace {
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt getInfoFromAPIKey = stmts.add(
    {"getInfoFromAPIKey", F::QueryRow, "SELECT id FROM users WHERE apikey=$1", L::Silent, {}});
Stmt getServerID = stmts.add(
    {"getServerID", F::QueryRow, "SELECT id FROM servers WHERE user_id=$1 and name=$2", L::Pairs,
     {{"userID"}, {"server"}}});
Stmt insertServer = stmts.add(
    {"insertServer", F::QueryRow, "INSERT INTO servers (user_id, name) VALUES ($1, $2) RETURNING id",
     L::Pairs, {{"userID"}, {"name"}}});
Stmt serverGetJustTheLastReport = stmts.add(
    {"serverGetJustTheLastReport", F::QueryRow, "SELECT report FROM servers WHERE id=$1", L::Pairs,
     {{"serverID"}}});
Stmt getLastReportTime = stmts.add(
    {"getLastReportTime", F::QueryRow, "SELECT last_report FROM servers WHERE id=$1", L::Pairs,
     {{"serverID"}}});
Stmt insertReport = stmts.add(
    {"insertReport", F::ExecOne, "UPDATE servers SET report=$2, last_report=$3, metric_count=$4 WHERE id=$1",
     L::Bare, {}});
Stmt insertSeries = stmts.add(
    {"insertSeries", F::QueryRow,
     "INSERT INTO series (server_id, qualifier1, metric) VALUES ($1, $2, $3) RETURNING id", L::Pairs,
     {{"serverID"}, {"qualifier1"}, {"metric"}}});
Stmt insertMetric = stmts.add(
    {"insertMetric", F::ExecCount,
     "WITH s AS ( SELECT id FROM series WHERE server_id=$1 AND qualifier1=$2 AND metric=$3 LIMIT 1 ) INSERT "
     "INTO timeseries (series_id, at, value) SELECT s.id, to_timestamp($4), $5 FROM s",
     L::Pairs, {{"serverID"}, {"qualifier1"}, {"metric"}, {"at"}, {"value"}}});
Stmt insertMetricDirect = stmts.add(
    {"insertMetricDirect", F::ExecOne,
     "INSERT INTO timeseries (series_id, at, value) VALUES ($1, to_timestamp($2), $3)", L::Pairs,
     {{"seriesID"}, {"at"}, {"value"}}});
}  // namespace stmt

const StatementGroup& reportStatements() { return stmts; }

namespace {

struct SeriesKey {
  std::string_view qualifier;
  int metric;
  bool operator==(const SeriesKey&) const = default;
};

struct SeriesKeyHash {
  size_t operator()(const SeriesKey& k) const {
    return std::hash<std::string_view>()(k.qualifier) * 31 + static_cast<size_t>(k.metric);
  }
};

// Writes samples [begin, end), which name distinct series, as one statement
// each: insertMetric for all of them in one pipeline, then, for those that
// found no series, insertSeries for each in a second pipeline and
// insertMetricDirect for each in a third. The samples are independent of
// one another, so the outcome and the failure line are those of running the
// statements one sample after the other; results are read in sample order
// and the first failure ends the work.
util::Error storeRun(Tx& tx, const MainDQL& dql, int64_t serverID, int64_t at,
                     const std::vector<ExtractedMetric>& samples, size_t begin, size_t end) {
  std::vector<BatchItem> items;
  items.reserve(end - begin);
  for (size_t i = begin; i < end; i++) {
    const auto& m = samples[i];
    items.push_back(dql.item(stmt::insertMetric, {serverID, m.Qualifier1, m.MetricID, at, m.Value}));
  }
  // When the pipeline as a whole fails (a lost connection), its first
  // statement carries the failure line.
  auto results = tx.Pipeline(items);
  if (!results) return dql.fail(stmt::insertMetric, "exec failed", items[0].params, results.error());

  std::vector<size_t> missing;  // samples whose series does not exist yet
  for (size_t j = 0; j < items.size(); j++) {
    auto n = dql.resultRowsAffected(stmt::insertMetric, items[j].params, (*results)[j]);
    if (!n) return n.error();
    if (*n == 0) {
      missing.push_back(begin + j);
    } else if (*n != 1) {
      return util::errorf("insertMetric: unexpected row count {}", *n);
    }
  }
  if (missing.empty()) return {};

  items.clear();
  for (size_t i : missing) {
    const auto& m = samples[i];
    items.push_back(dql.item(stmt::insertSeries, {serverID, m.Qualifier1, m.MetricID}));
  }
  results = tx.Pipeline(items);
  if (!results) return dql.fail(stmt::insertSeries, "query row failed", items[0].params, results.error());
  std::vector<int64_t> seriesIDs;
  seriesIDs.reserve(missing.size());
  for (size_t j = 0; j < items.size(); j++) {
    auto row = dql.resultRow<int64_t>(stmt::insertSeries, items[j].params, (*results)[j]);
    if (!row) return row.error();
    seriesIDs.push_back(std::get<0>(*row));
  }

  items.clear();
  for (size_t j = 0; j < missing.size(); j++) {
    items.push_back(dql.item(stmt::insertMetricDirect, {seriesIDs[j], at, samples[missing[j]].Value}));
  }
  results = tx.Pipeline(items);
  if (!results) return dql.fail(stmt::insertMetricDirect, "exec failed", items[0].params, results.error());
  for (size_t j = 0; j < items.size(); j++) {
    if (util::Error err = dql.resultExecOne(stmt::insertMetricDirect, items[j].params, (*results)[j])) return err;
  }
  return {};
}

// Writes every sample, in order. A sample that repeats the series of an
// earlier one depends on it, so the list is cut into runs of distinct series
// and each run is written after the previous one.
util::Error storeSamples(Tx& tx, const MainDQL& dql, int64_t serverID, int64_t at,
                         const std::vector<ExtractedMetric>& samples) {
  std::unordered_set<SeriesKey, SeriesKeyHash> seen;
  seen.reserve(samples.size());
  size_t begin = 0;
  while (begin < samples.size()) {
    size_t end = begin;
    seen.clear();
    while (end < samples.size() && seen.insert({samples[end].Qualifier1, samples[end].MetricID}).second) end++;
    if (util::Error err = storeRun(tx, dql, serverID, at, samples, begin, end)) return err;
    begin = end;
  }
  return {};
}

}  // namespace

util::Result<std::string> ServerDB::InsertReport(const std::string& apikey, const std::string& server,
                                               std::shared_ptr<const statora::Model> report) {
  const auto start = std::chrono::steady_clock::now();
  if (!report) {
    VLOG("InsertReport: no data");
    return util::Error("no data to insert");
  }
  const std::string data = statora::Encode(*report);
  // Computed before the transaction opens: no connection is held meanwhile.
  const std::vector<ExtractedMetric> samples = ExtractMetrics(report.get());
  const int64_t at = report->Metadata.At;
  const MainDQL& dql = *dql_;

  std::string prev;
  int64_t serverID = 0;
  // The transaction waits its turn; the encoding and the samples above did
  // not need one.
  std::optional<util::Admission::Slot> slot(reportAdmission_->enter());
  util::Error err = dal_->Update([&](Tx& tx) -> util::Error {
    auto user = dql.queryRow<int64_t>(tx, stmt::getInfoFromAPIKey, {apikey});
    if (!user) return user.error();
    const int64_t userID = std::get<0>(*user);

    auto sid = dql.queryRow<int64_t>(tx, stmt::getServerID, {userID, server});
    if (sid) {
      serverID = std::get<0>(*sid);
      auto last = dql.queryRow<std::optional<std::string>>(tx, stmt::serverGetJustTheLastReport, {serverID});
      if (!last) return last.error();
      prev = std::get<0>(*last).value_or("");
    } else if (sid.error().is(ErrNoRows)) {
      auto created = dql.queryRow<int64_t>(tx, stmt::insertServer, {userID, server});
      if (!created) return created.error();
      serverID = std::get<0>(*created);
    } else {
      return sid.error();
    }

    auto lastAt = dql.queryRow<std::optional<TimePoint>>(tx, stmt::getLastReportTime, {serverID});
    if (!lastAt) return lastAt.error();
    if (const auto& t = std::get<0>(*lastAt); t && UnixSeconds(*t) == at) {
      VLOG("InsertReport: report for server={} at={} already exists, skipping", server, at);
      return {};
    }

    const TimePoint atTime{std::chrono::seconds(at)};
    if (util::Error e = dql.execOne(tx, stmt::insertReport,
                                    {serverID, data, atTime, static_cast<int64_t>(samples.size())})) {
      return e;
    }
    return storeSamples(tx, dql, serverID, at, samples);
  });
  slot.reset();
  if (err) return err;

  startLockInfoTask(report, serverID);
  if (ms_) {
    std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    util::metrics::Store(ms_, "report_store",
                         {{"metrics_count", static_cast<int64_t>(samples.size())},
                          {"time_taken_sec", taken.count()}});
  }
  return prev;
}

}  // namespace db
