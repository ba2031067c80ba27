// Report analyses over a large server: TopK (tables by size and by row-count
// growth, no filter) and GetTimeRangeStmts, beside the same top-k lookups
// made one round trip at a time (a read-only transaction per candidate,
// getMetricValuesAt).
//
//   analyses_bench [CONNINFO]   (default: $VANTREL_TEST_PG)
//
// The server has 2,000 tables and 500 statements in one database and a week
// of hourly reports (168), whose samples are written directly with SQL.
// Prints the median and the best of several runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchdb.h"
#include "db/maindb.h"
#include "statora/model.h"

namespace {

using Clock = std::chrono::steady_clock;
// An odd kRuns makes the middle of the sorted times the true median: with 7 runs it is ms[3], the
// fourth smallest. kReports is 7 * 24.
constexpr int kTables = 2000, kStatements = 500, kReports = 168, kRuns = 7;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Callers pass several statements in one string, some of them long, so the error carries only the
// first 80 characters of the SQL.
void exec(db::MainDB& mdb, const std::string& sql) {
  if (util::Error err = mdb.RawDB()->Exec(sql); !err.ok()) die(sql.substr(0, 80) + ": " + err.message());
}

// Median and best of runs of f, in milliseconds.
template <typename F>
std::pair<double, double> timeIt(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; i++) {
    auto start = Clock::now();
    // A failing f throws through die, which abandons the measurement. No run is left out as a
    // warm-up: a slow first one sorts to the end and barely moves the median.
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[0]};
}

void report(const char* what, std::pair<double, double> t) {
  std::printf("%-58s median %8.1f ms   best %8.1f ms\n", what, t.first, t.second);
}

int run(const std::string& dsn) {
  auto mdb = db::NewMainDB(dsn, nullptr);
  if (!mdb->Init().ok()) die("storage init failed");
  // Exactly one user and one server are made. The queries below rely on that when they read row 0,
  // and the requests name the server "srv".
  exec(*mdb,
       "INSERT INTO users (name, company, email, password, apikey) VALUES ('n', 'c', 'b@example.com', 'x', 'k');"
       "INSERT INTO servers (user_id, name) SELECT id, 'srv' FROM users;");
  // The model's names must agree with the series written below: table 5 has the qualifier
  // "d.public.table_5", and statement 5, with QueryID 1005, has "d/1005".
  statora::Model m;
  for (int i = 0; i < kTables; i++) {
    statora::Table t;
    t.DBName = "d";
    t.SchemaName = "public";
    t.Name = fmt::format("table_{}", i);
    m.Tables.push_back(t);
  }
  for (int i = 0; i < kStatements; i++) {
    statora::Statement s;
    s.DBName = "d";
    s.QueryID = 1000 + i;
    s.UserName = "app";
    s.Query = fmt::format("SELECT * FROM table_{} WHERE id = $1", i);
    m.Statements.push_back(s);
  }
  // There is no WHERE because the one server is the only row; RETURNING hands back its id for the
  // series.
  auto text = mdb->RawDB()->Query("UPDATE servers SET report = $1 RETURNING id", {statora::Encode(m)});
  if (!text) die(text.error().message());
  const int64_t sid = std::stoll(std::string(text->text(0, 0)));

  // Report times: hourly, the last ten minutes ago.
  const std::string times = fmt::format(
      "(SELECT date_trunc('second', now() AT TIME ZONE 'utc') - '10 minutes'::interval - k * '1 hour'::interval "
      "AS at, k FROM generate_series(0, {}) k)",
      kReports - 1);
  // The series with the empty qualifier and metric 1 stands for the reports themselves: the
  // sequential lookups take the window's times from it. generate_series includes both ends, hence
  // the counts less one. That makes 1 + 2,000 * 3 + 500 * 3 = 7,501 series.
  exec(*mdb, fmt::format("INSERT INTO series (server_id, qualifier1, metric) VALUES ({}, '', 1);"
                         "INSERT INTO series (server_id, qualifier1, metric) SELECT {}, 'd.public.table_' || i, m "
                         "FROM generate_series(0, {}) i, unnest(ARRAY[39, 40, 47]) m;"
                         "INSERT INTO series (server_id, qualifier1, metric) SELECT {}, 'd/' || (1000 + i), m "
                         "FROM generate_series(0, {}) i, unnest(ARRAY[59, 60, 61]) m;",
                         sid, sid, kTables - 1, sid, kStatements - 1));
  auto start = Clock::now();
  // k counts hours back, so kReports - k rises from 1 at the oldest report to 168 at the newest,
  // and every series grows by 1 to 13 an hour. Series 10 goes from 70 + 1 * 11 = 81 to 70 + 168 *
  // 11 = 1,918. ANALYZE gives the planner statistics for the freshly filled tables.
  exec(*mdb, fmt::format("INSERT INTO timeseries (series_id, at, value) SELECT s.id, t.at, "
                         "(s.id * 7 + ({} - t.k) * (s.id % 13 + 1)) FROM series s, {} t WHERE s.server_id = {};"
                         "ANALYZE series; ANALYZE timeseries;",
                         kReports, times, sid));
  auto rows = mdb->RawDB()->Query("SELECT count(*) FROM timeseries");
  if (!rows) die(rows.error().message());
  std::printf("filled %s samples in %.1f s (%d tables, %d statements, %d hourly reports)\n",
              std::string(rows->text(0, 0)).c_str(), std::chrono::duration<double>(Clock::now() - start).count(),
              kTables, kStatements, kReports);

  auto users = mdb->RawDB()->Query("SELECT id FROM users");
  if (!users) die(users.error().message());
  const int64_t userID = std::stoll(std::string(users->text(0, 0)));

  // In the sequential loop 101 needs metric 47 alone, while 102 needs 39 and 40.
  for (int64_t what : {101, 102}) {
    api::WReqTopK req;
    req.Server = "srv";
    req.What = what;
    req.DB = "d";
    req.Schema = "(any)";
    req.Limit = 20;
    size_t entries = 0;
    auto t = timeIt([&] {
      auto [r, err] = mdb->TopK(userID, req);
      if (!err.ok()) die("TopK: " + err.message());
      entries = r.Entries.size();
    });
    report(fmt::format("TopK What {} over {} tables (pipelined)", what, kTables).c_str(), t);
    // With 2,000 candidate tables the limit of 20 must be reached; fewer entries would mean the
    // timed lookups missed the data.
    if (entries != 20) die("TopK gave too few entries");

    // The same lookups, one round trip at a time: the outer transaction, the
    // window lookup, then one transaction per candidate (two for row counts).
    auto seq = timeIt([&] {
      util::Error err = mdb->dal().View([&](db::Tx&) -> util::Error {
        const auto now = std::chrono::system_clock::now();
        auto rs = mdb->RawDB()->Query(fmt::format(
            "SELECT id FROM series WHERE server_id = {} AND qualifier1 = '' AND metric = 1", sid));
        if (!rs) return rs.error();
        // The oldest report is 167 hours and 10 minutes older than the fill, so the week holds all
        // 168 as long as less than 50 minutes have passed since.
        auto ts = mdb->getTimestamps(std::stoll(std::string(rs->text(0, 0))), now - std::chrono::hours(24 * 7), now);
        if (!ts) return ts.error();
        for (const auto& table : m.Tables) {
          const std::string q = "d.public." + table.Name;
          // The values are dropped because only the time matters. For 102 the second lookup runs
          // only when the first finds a value, so a round makes up to 4,000 lookups instead of
          // 2,000.
          if (what == 101) {
            (void)mdb->getMetricValuesAt(ts->first, ts->second, sid, q, 47);
          } else if (mdb->getMetricValuesAt(ts->first, ts->second, sid, q, 39)) {
            (void)mdb->getMetricValuesAt(ts->first, ts->second, sid, q, 40);
          }
        }
        return {};
      });
      if (!err.ok()) die("sequential lookups: " + err.message());
    });
    report("  the same lookups one round trip at a time", seq);
  }

  auto t = timeIt([&] {
    auto now = std::time(nullptr);
    auto r = mdb->GetTimeRangeStmts(userID, "srv", "d", now - 7 * 86400 + 3600, now);
    if (!r) die("GetTimeRangeStmts: " + r.error().message());
    // Every statement has samples in the range, so a different count means the names or times no
    // longer match.
    if (r->Stmts.size() != kStatements) die(fmt::format("GetTimeRangeStmts listed {}", r->Stmts.size()));
  });
  report(fmt::format("GetTimeRangeStmts over {} statements", kStatements).c_str(), t);
  mdb->Fini();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::withOwnDatabase(argv[0], "vantrel_analyses_bench", argc > 1 ? argv[1] : "", run);
}
