// Storage of uploaded reports and their time-series samples.
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "db/maindb.h"
#include "db/metrics.h"
#include "util/log.h"

namespace db {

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
    items.push_back(dql.item(Stmt::insertMetric, {serverID, m.Qualifier1, m.MetricID, at, m.Value}));
  }
  // When the pipeline as a whole fails (a lost connection), its first
  // statement carries the failure line.
  auto results = tx.Pipeline(items);
  if (!results) return dql.fail(Stmt::insertMetric, "exec failed", items[0].params, results.error());

  std::vector<size_t> missing;  // samples whose series does not exist yet
  for (size_t j = 0; j < items.size(); j++) {
    auto n = dql.resultRowsAffected(Stmt::insertMetric, items[j].params, (*results)[j]);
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
    items.push_back(dql.item(Stmt::insertSeries, {serverID, m.Qualifier1, m.MetricID}));
  }
  results = tx.Pipeline(items);
  if (!results) return dql.fail(Stmt::insertSeries, "query row failed", items[0].params, results.error());
  std::vector<int64_t> seriesIDs;
  seriesIDs.reserve(missing.size());
  for (size_t j = 0; j < items.size(); j++) {
    auto row = dql.resultRow<int64_t>(Stmt::insertSeries, items[j].params, (*results)[j]);
    if (!row) return row.error();
    seriesIDs.push_back(std::get<0>(*row));
  }

  items.clear();
  for (size_t j = 0; j < missing.size(); j++) {
    items.push_back(dql.item(Stmt::insertMetricDirect, {seriesIDs[j], at, samples[missing[j]].Value}));
  }
  results = tx.Pipeline(items);
  if (!results) return dql.fail(Stmt::insertMetricDirect, "exec failed", items[0].params, results.error());
  for (size_t j = 0; j < items.size(); j++) {
    if (util::Error err = dql.resultExecOne(Stmt::insertMetricDirect, items[j].params, (*results)[j])) return err;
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

util::Result<std::string> MainDB::InsertReport(const std::string& apikey, const std::string& server,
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
  util::Error err = dal_->Update([&](Tx& tx) -> util::Error {
    auto user = dql.queryRow<int64_t>(tx, Stmt::getInfoFromAPIKey, {apikey});
    if (!user) return user.error();
    const int64_t userID = std::get<0>(*user);

    auto sid = dql.queryRow<int64_t>(tx, Stmt::getServerID, {userID, server});
    if (sid) {
      serverID = std::get<0>(*sid);
      auto last = dql.queryRow<std::optional<std::string>>(tx, Stmt::serverGetJustTheLastReport, {serverID});
      if (!last) return last.error();
      prev = std::get<0>(*last).value_or("");
    } else if (sid.error().is(ErrNoRows)) {
      auto created = dql.queryRow<int64_t>(tx, Stmt::insertServer, {userID, server});
      if (!created) return created.error();
      serverID = std::get<0>(*created);
    } else {
      return sid.error();
    }

    auto lastAt = dql.queryRow<std::optional<TimePoint>>(tx, Stmt::getLastReportTime, {serverID});
    if (!lastAt) return lastAt.error();
    if (const auto& t = std::get<0>(*lastAt); t && UnixSeconds(*t) == at) {
      VLOG("InsertReport: report for server={} at={} already exists, skipping", server, at);
      return {};
    }

    const TimePoint atTime{std::chrono::seconds(at)};
    if (util::Error e = dql.execOne(tx, Stmt::insertReport,
                                    {serverID, data, atTime, static_cast<int64_t>(samples.size())})) {
      return e;
    }
    return storeSamples(tx, dql, serverID, at, samples);
  });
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
