// Storage of uploaded reports and their time-series samples.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "db/servers.h"
#include "db/metrics.h"
#include "db/pqarray.h"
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
// The four lookups of a report in one: the account of the API key, its
// server of that name (NULLs when there is none) with the stored report and
// time. No row when no account has the key. Its failures are not logged: the
// caller then runs getInfoFromAPIKey and the others, whose outcome stands.
Stmt reportLookup = stmts.add(
    {"reportLookup", F::QueryRow,
     "SELECT u.id, s.id, s.report, s.last_report FROM users u LEFT JOIN servers s ON s.user_id=u.id AND "
     "s.name=$2 WHERE u.apikey=$1",
     L::Silent, {}});
// The series of every sample of an existing server, in sample order: looked
// up by the keys of insertMetric, the missing ones created in sample order
// (as insertSeries would). $2 and $3 are the samples' qualifiers and metric
// ids. Its failures are not logged: the caller then runs the statements
// above, whose failure stands.
Stmt sampleSeries = stmts.add(
    {"sampleSeries", F::QueryRows,
     "WITH u AS ( SELECT u.ord, u.q, u.m, s.id FROM unnest($2::text[], $3::int[]) WITH ORDINALITY AS u(q, m, ord) "
     "LEFT JOIN series s ON s.server_id=$1 AND s.qualifier1=u.q AND s.metric=u.m ), n AS ( INSERT INTO series "
     "(server_id, qualifier1, metric) SELECT $1, q, m FROM u WHERE id IS NULL ORDER BY ord RETURNING id, "
     "qualifier1, metric ) SELECT coalesce(u.id, n.id) FROM u LEFT JOIN n ON u.id IS NULL AND n.qualifier1=u.q "
     "AND n.metric=u.m ORDER BY u.ord",
     L::Silent, {}});
// $1 new series ids, in ascending order: a new server has no series yet, so
// every sample gets one. Not logged, as sampleSeries.
Stmt newSeriesIDs = stmts.add(
    {"newSeriesIDs", F::QueryRows, "SELECT nextval('series_id_seq') FROM generate_series(1, $1)", L::Silent, {}});
}  // namespace stmt

const StatementGroup& reportStatements() { return stmts; }

namespace {
// The rows sampleSeries or newSeriesIDs prepared for: the new server's series
// (with the ids of newSeriesIDs) and every sample.
constexpr const char* kCopySeries = "COPY series (id, server_id, qualifier1, metric) FROM STDIN";
constexpr const char* kCopySamples = "COPY timeseries (series_id, at, value) FROM STDIN";
}  // namespace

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
    if (util::Error err = dql.resultExecOne(stmt::insertMetricDirect, items[j].params, (*results)[j]); !err.ok()) return err;
  }
  return {};
}

// Samples written per run at most: what one run keeps queued and its
// results held stays small whatever the size of the report.
constexpr size_t kRunSamples = 1000;

// Writes every sample, in order. A sample that repeats the series of an
// earlier one depends on it, so the list is cut into runs of distinct series
// (of at most kRunSamples) and each run is written after the previous one.
util::Error storeSamples(Tx& tx, const MainDQL& dql, int64_t serverID, int64_t at,
                         const std::vector<ExtractedMetric>& samples) {
  std::unordered_set<SeriesKey, SeriesKeyHash> seen;
  seen.reserve(std::min(samples.size(), kRunSamples));
  size_t begin = 0;
  while (begin < samples.size()) {
    size_t end = begin;
    seen.clear();
    while (end < samples.size() && end - begin < kRunSamples &&
           seen.insert({samples[end].Qualifier1, samples[end].MetricID}).second)
      end++;
    if (util::Error err = storeRun(tx, dql, serverID, at, samples, begin, end); !err.ok()) return err;
    begin = end;
  }
  return {};
}

// What reportLookup found.
struct Found {
  int64_t userID = 0;
  std::optional<int64_t> serverID;  // none for a new server
  std::optional<std::string> report;
  std::optional<TimePoint> lastReport;
};

// Runs reportLookup inside a savepoint, in one round trip. Nothing when it
// gives no row or fails; the savepoint is then rolled back, so the lookups
// can run one by one.
std::optional<Found> lookUp(Tx& tx, const MainDQL& dql, const std::string& apikey, const std::string& server) {
  std::vector<BatchItem> items;
  items.push_back({"SAVEPOINT lookup", {}, true});
  items.push_back(dql.item(stmt::reportLookup, {apikey, server}));
  items.push_back({"RELEASE SAVEPOINT lookup", {}, true});
  auto results = tx.Pipeline(items);
  if (!results || !(*results)[0].err.ok()) return std::nullopt;
  const auto& r = *results;
  if (r[1].err.ok() && r[2].err.ok() && r[1].rows.size() == 1) {
    auto row = r[1].rows.row<int64_t, std::optional<int64_t>, std::optional<std::string>, std::optional<TimePoint>>(0);
    if (row) return Found{std::get<0>(*row), std::get<1>(*row), std::move(std::get<2>(*row)), std::get<3>(*row)};
  }
  // Without an error the savepoint is released and nothing is to undo.
  if (!r[2].err.ok()) (void)tx.Exec("ROLLBACK TO SAVEPOINT lookup");
  return std::nullopt;
}

// The arguments of sampleSeries.
Params seriesArrays(int64_t serverID, const std::vector<ExtractedMetric>& samples) {
  ArrayParam qualifiers(samples.size() * 32), metrics(samples.size() * 3);
  for (const auto& m : samples) {
    qualifiers.add(m.Qualifier1);
    metrics.add(static_cast<int64_t>(m.MetricID));
  }
  return {serverID, std::move(qualifiers).done(), std::move(metrics).done()};
}

// Writes the samples with COPY, given the series id of each (in sample
// order); for a new server its series first, with those ids. True when
// every row was stored.
bool copySamples(Tx& tx, int64_t serverID, bool newServer, int64_t at, const std::vector<ExtractedMetric>& samples,
                 const Rows& ids) {
  const auto n = static_cast<int64_t>(samples.size());
  if (newServer) {
    CopyRows series(samples.size() * 48);
    for (size_t i = 0; i < samples.size(); i++)
      series.add(ids.text(static_cast<int>(i), 0))
          .add(serverID)
          .add(samples[i].Qualifier1)
          .add(static_cast<int64_t>(samples[i].MetricID))
          .end();
    auto copied = tx.CopyIn(kCopySeries, series.text());
    if (!copied || *copied != n) return false;
  }
  const std::string atText = FormatTime(TimePoint{std::chrono::seconds(at)});
  CopyRows rows(samples.size() * 48);
  for (size_t i = 0; i < samples.size(); i++)
    rows.add(ids.text(static_cast<int>(i), 0)).add(atText).add(samples[i].Value).end();
  auto copied = tx.CopyIn(kCopySamples, rows.text());
  return copied && *copied == n;
}

// Writes the report into the server row (insertReport) and every sample.
// The samples go inside a savepoint: the series ids of all of them in the
// round trip of insertReport (sampleSeries, or newSeriesIDs for a new
// server), then COPY of the new server's series and of the samples. When
// that does not store one row per sample (two samples of one series, a
// sample at the time of a stored one, any failure), the savepoint is rolled
// back and the samples are written one statement each, whose outcome and
// failure line then stand.
util::Error storeReport(Tx& tx, const MainDQL& dql, int64_t serverID, bool newServer, const std::string& data,
                        int64_t at, const std::vector<ExtractedMetric>& samples) {
  const TimePoint atTime{std::chrono::seconds(at)};
  const auto n = static_cast<int64_t>(samples.size());
  std::vector<BatchItem> items;
  items.push_back(dql.item(stmt::insertReport, {serverID, data, atTime, n}));
  if (!samples.empty()) {
    items.push_back({"SAVEPOINT samples", {}, true});
    items.push_back(newServer ? dql.item(stmt::newSeriesIDs, {n})
                              : dql.item(stmt::sampleSeries, seriesArrays(serverID, samples)));
  }
  auto results = tx.Pipeline(items);
  if (!results) return dql.fail(stmt::insertReport, "exec failed", items[0].params, results.error());
  if (util::Error err = dql.resultExecOne(stmt::insertReport, items[0].params, (*results)[0]); !err.ok()) return err;
  if (samples.empty()) return {};
  const auto& r = *results;
  if (r[1].err.ok() && r[2].err.ok() && r[2].rows.size() == n && r[2].rows.columns() == 1 &&
      copySamples(tx, serverID, newServer, at, samples, r[2].rows)) {
    util::Error released = tx.Exec("RELEASE SAVEPOINT samples");
    if (released.ok()) return {};
  }
  // Nothing of the set-based write stays. Without the savepoint (a lost
  // connection) the statements below fail as they would have anyway.
  if (r[1].err.ok()) (void)tx.Exec("ROLLBACK TO SAVEPOINT samples");
  return storeSamples(tx, dql, serverID, at, samples);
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
    std::optional<TimePoint> lastAt;
    bool created = false;
    if (auto found = lookUp(tx, dql, apikey, server); found && found->serverID) {
      serverID = *found->serverID;
      prev = found->report.value_or("");
      lastAt = found->lastReport;
    } else if (found) {
      // A new server has no report time yet.
      auto made = dql.queryRow<int64_t>(tx, stmt::insertServer, {found->userID, server});
      if (!made) return made.error();
      serverID = std::get<0>(*made);
      created = true;
    } else {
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
        auto made = dql.queryRow<int64_t>(tx, stmt::insertServer, {userID, server});
        if (!made) return made.error();
        serverID = std::get<0>(*made);
        created = true;
      } else {
        return sid.error();
      }

      auto t = dql.queryRow<std::optional<TimePoint>>(tx, stmt::getLastReportTime, {serverID});
      if (!t) return t.error();
      lastAt = std::get<0>(*t);
    }
    if (lastAt && UnixSeconds(*lastAt) == at) {
      VLOG("InsertReport: report for server={} at={} already exists, skipping", server, at);
      return {};
    }

    return storeReport(tx, dql, serverID, created, data, at, samples);
  });
  slot.reset();
  if (!err.ok()) return err;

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
