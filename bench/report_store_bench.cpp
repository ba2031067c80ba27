// Storing reports with InsertReport, beside a floor measured on the same
// database in the same run: the same sample rows written with COPY.
//
//   report_store_bench [CONNINFO [SIZE...]]   (default: $VANTREL_TEST_PG; 55k 10k 500)
//
// CONNINFO is a key=value connection string of a cluster where the user may
// create databases; the benchmark creates a database of its own and drops it
// at the end. Prints reports/s and samples/s.
//
// Floors: the rows a stored report writes, each floor one transaction per
// report:
//   existing server: the server row's report, time and sample count (one
//     UPDATE) and one COPY of the report's samples into timeseries, for
//     series that already exist;
//   new server: the server row with its report, time and sample count (one
//     INSERT), one COPY of the new series (ids taken from the sequence in one
//     query) and one COPY of the samples.
// The floors get the report's JSON text ready-made and know the series ids;
// InsertReport encodes the report, extracts its samples, looks up the
// account, the server with its previous report, and the series, so the ratio
// includes that work. Ratio: InsertReport's time per report over the
// floor's; the two run report by report, taking turns.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchdb.h"
#include "db/maindb.h"
#include "db/metrics.h"
#include "db/pq.h"
#include "support/report_gen.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kAt = 1718281500;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

std::string utcText(int64_t unix) {
  std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One COPY ... FROM STDIN with the given text rows.
util::Error copyRows(PGconn* c, const std::string& copy, const std::string& data) {
  PGresult* r = PQexec(c, copy.c_str());
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!ok) return util::Error(PQerrorMessage(c));
  if (PQputCopyData(c, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
    return util::Error(PQerrorMessage(c));
  util::Error err;
  while (PGresult* res = PQgetResult(c)) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK && err.ok()) err = util::Error(PQresultErrorMessage(res));
    PQclear(res);
  }
  return err;
}

struct Run {
  double seconds = 0;
  int64_t reports = 0;
  int64_t samples = 0;
  void add(double secs, int64_t n) {
    seconds += secs;
    reports++;
    samples += n;
  }
};

struct Scenario {
  const char* name;
  testsupport::ReportShape shape;
  int reports;
};

using Report = std::shared_ptr<const statora::Model>;

class Bench {
 public:
  Bench(std::shared_ptr<db::MainDB> mdb, std::unique_ptr<db::Conn> raw, int64_t userID)
      : mdb_(std::move(mdb)), raw_(std::move(raw)), userID_(userID) {}

  // Seconds InsertReport takes for one report.
  double insert(const Report& r, const std::string& server) {
    auto t0 = Clock::now();
    auto res = mdb_->InsertReport("bench-key", server, r);
    if (!res.ok()) die("InsertReport: " + res.error().message());
    return since(t0);
  }

  // The floor on an existing server, whose series exist: one COPY of the
  // samples.
  double copyExisting(const Report& r, const std::string& json, const std::vector<db::ExtractedMetric>& ms,
                      const std::string& server) {
    auto& ids = seriesOf(server);
    auto t0 = Clock::now();
    std::string at = utcText(r->Metadata.At), data;
    data.reserve(ms.size() * 40);
    for (const auto& m : ms) {
      auto it = ids.find({m.Qualifier1, m.MetricID});
      if (it == ids.end()) die("series missing for the floor");
      fmt::format_to(std::back_inserter(data), "{}\t{}\t{}\n", it->second, at, m.Value);
    }
    check(raw_->Exec("BEGIN"));
    auto up = raw_->Query("UPDATE servers SET report=$2, last_report=$3, metric_count=$4 WHERE name=$1",
                          {server, json, at, static_cast<int64_t>(ms.size())});
    if (!up) die(up.error().message());
    check(copyRows(raw_->raw(), "COPY timeseries (series_id, at, value) FROM STDIN", data));
    check(raw_->Exec("COMMIT"));
    return since(t0);
  }

  // The floor on a new server: the server row, its series and the samples.
  double copyNew(const Report& r, const std::string& json, const std::vector<db::ExtractedMetric>& ms,
                 const std::string& name) {
    auto t0 = Clock::now();
    check(raw_->Exec("BEGIN"));
    auto sid = raw_->Query(
        "INSERT INTO servers (user_id, name, report, last_report, metric_count) VALUES ($1, $2, $3, $4, $5) "
        "RETURNING id",
        {userID_, name, json, utcText(r->Metadata.At), static_cast<int64_t>(ms.size())});
    if (!sid) die(sid.error().message());
    std::string server(sid->text(0, 0));
    auto ids = raw_->Query("SELECT nextval('series_id_seq') FROM generate_series(1, $1)",
                           {static_cast<int64_t>(ms.size())});
    if (!ids) die(ids.error().message());
    std::string series, data, at = utcText(r->Metadata.At);
    series.reserve(ms.size() * 40);
    data.reserve(ms.size() * 40);
    for (size_t j = 0; j < ms.size(); j++) {
      std::string_view id = ids->text(static_cast<int>(j), 0);
      fmt::format_to(std::back_inserter(series), "{}\t{}\t{}\t{}\n", id, server, copyText(ms[j].Qualifier1),
                     ms[j].MetricID);
      fmt::format_to(std::back_inserter(data), "{}\t{}\t{}\n", id, at, ms[j].Value);
    }
    check(copyRows(raw_->raw(), "COPY series (id, server_id, qualifier1, metric) FROM STDIN", series));
    check(copyRows(raw_->raw(), "COPY timeseries (series_id, at, value) FROM STDIN", data));
    check(raw_->Exec("COMMIT"));
    return since(t0);
  }

 private:
  static double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  const std::map<std::pair<std::string, int>, int64_t>& seriesOf(const std::string& server) {
    auto& out = series_[server];
    if (!out.empty()) return out;
    auto rows = raw_->Query(
        "SELECT qualifier1, metric, id FROM series WHERE server_id = (SELECT id FROM servers WHERE name = $1)",
        {server});
    if (!rows) die(rows.error().message());
    for (int i = 0; i < rows->size(); i++) {
      auto row = rows->row<std::string, int, int64_t>(i);
      if (!row) die(row.error().message());
      out[{std::get<0>(*row), std::get<1>(*row)}] = std::get<2>(*row);
    }
    return out;
  }

  static std::string copyText(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '\t' || c == '\n' || c == '\r') out += '\\';
      out += c;
    }
    return out;
  }

  static void check(const util::Error& err) {
    if (!err.ok()) die(err.message());
  }

  std::shared_ptr<db::MainDB> mdb_;
  std::unique_ptr<db::Conn> raw_;
  int64_t userID_;
  std::map<std::string, std::map<std::pair<std::string, int>, int64_t>> series_;
};

void print(const char* report, const char* servers, const Run& r, const Run& floor) {
  std::printf("%-7s %-9s %8lld %8lld %10.1f %10.0f %12.1f %12.0f %6.2fx\n", report, servers,
              static_cast<long long>(r.samples / r.reports), static_cast<long long>(r.reports),
              r.reports / r.seconds, r.samples / r.seconds, floor.reports / floor.seconds,
              floor.samples / floor.seconds, (r.seconds / r.reports) / (floor.seconds / floor.reports));
}

// Runs both sides report by report, alternating which goes first, so that
// both see the same load on a shared machine.
void runScenario(Bench& bench, const Scenario& s) {
  std::vector<Report> reports;
  std::vector<std::string> json;
  std::vector<std::vector<db::ExtractedMetric>> samples;
  for (int i = 0; i <= s.reports; i++) {
    reports.push_back(testsupport::MakeReport(s.shape, kAt, i));
    json.push_back(statora::Encode(*reports.back()));
    samples.push_back(db::ExtractMetrics(reports.back().get()));
  }
  const auto n = [&](int i) { return static_cast<int64_t>(samples[i].size()); };

  // Warm-up: statements prepared on the connections, pages in memory.
  for (int i = 0; i < 2; i++) {
    bench.insert(reports[0], fmt::format("warm-{}-{}", s.name, i));
    bench.copyNew(reports[0], json[0], samples[0], fmt::format("warm-copy-{}-{}", s.name, i));
  }

  Run ins, cp;
  for (int i = 0; i < s.reports; i++) {
    auto a = [&] { ins.add(bench.insert(reports[i], fmt::format("new-{}-{}", s.name, i)), n(i)); };
    auto b = [&] {
      cp.add(bench.copyNew(reports[i], json[i], samples[i], fmt::format("copy-{}-{}", s.name, i)), n(i));
    };
    if (i % 2) { b(); a(); } else { a(); b(); }
  }
  print(s.name, "new", ins, cp);

  // Existing servers: one for InsertReport and one for the floor, each with
  // its series made by a first report.
  const std::string srv = fmt::format("existing-{}", s.name), flr = fmt::format("floor-{}", s.name);
  bench.insert(reports[0], srv);
  bench.insert(reports[0], flr);
  ins = Run{};
  cp = Run{};
  for (int i = 1; i <= s.reports; i++) {
    auto a = [&] { ins.add(bench.insert(reports[i], srv), n(i)); };
    auto b = [&] { cp.add(bench.copyExisting(reports[i], json[i], samples[i], flr), n(i)); };
    if (i % 2) { b(); a(); } else { a(); b(); }
  }
  print(s.name, "existing", ins, cp);
}

int run(const std::string& benchDSN, const std::vector<std::string>& sizes) {
  auto mdb = db::NewMainDB(benchDSN, nullptr);
  if (util::Error err = mdb->Init(); !err.ok()) die("storage init: " + err.message());
  auto raw = db::Conn::Open(benchDSN);
  if (!raw) die("connect: " + raw.error().message());
  if (util::Error err = (*raw)->Exec("SET TIME ZONE 'UTC'"); !err.ok()) die(err.message());
  auto user = (*raw)->Query(
      "INSERT INTO users (name, company, email, password, apikey) VALUES ('b', 'b', 'bench@example.com', 'x', "
      "'bench-key') RETURNING id");
  if (!user) die(user.error().message());
  const int64_t userID = std::stoll(std::string(user->text(0, 0)));
  Bench bench(mdb, std::move(*raw), userID);

  const Scenario scenarios[] = {
      {"55k", testsupport::kHugeReport, 6},
      {"10k", testsupport::kLargeReport, 20},
      {"500", testsupport::kSmallReport, 200},
  };
  std::printf("%-7s %-9s %8s %8s %10s %10s %12s %12s %7s\n", "report", "servers", "samples", "reports",
              "reports/s", "samples/s", "floor rep/s", "floor smp/s", "ratio");
  for (const auto& s : scenarios)
    if (sizes.empty() || std::find(sizes.begin(), sizes.end(), s.name) != sizes.end()) runScenario(bench, s);
  mdb->Fini();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> sizes(argv + std::min(argc, 2), argv + argc);
  return bench::withOwnDatabase("report_store_bench", "vantrel_bench", argc > 1 ? argv[1] : "",
                                [&](const std::string& dsn) { return run(dsn, sizes); });
}
