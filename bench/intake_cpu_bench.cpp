// The daemon's CPU time for one uploaded report: the REST endpoint (JSON
// decode, validation) and the intake (rate limit, InsertReport with its
// encoding, extraction and statements) on the calling thread, storing into a
// database of its own. Only this thread's CPU time counts: the database's
// work is another process's, and the background tasks a report starts run
// on threads of their own.
//
//   intake_cpu_bench [CONNINFO [SIZE...]]   (default: $VANTREL_TEST_PG; 10k 55k)
//
// Per size: reports for new servers (each creates its server and series),
// reports for one existing server, and reports for new servers that repeat
// their first table at the end ("repeated"): those fail on the samples' key
// after every sample was tried one statement each, the way any report that
// the set-based write cannot store is written. Prints the thread's CPU
// milliseconds per report (min, median, max) and per 1,000 samples, and the
// wall-clock median.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/endpoints.h"
#include "benchdb.h"
#include "db/maindb.h"
#include "db/metrics.h"
#include "support/report_gen.h"
#include "util/slug.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/intake/restapi.h"

namespace {

constexpr int64_t kAt = 1718281500;

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wallms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Size {
  const char* name;
  testsupport::ReportShape shape;
  int reports;
};

struct Figures {
  std::vector<double> cpu, wall;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print(const char* size, const char* servers, int64_t samples, const Figures& f) {
  auto [lo, hi] = std::minmax_element(f.cpu.begin(), f.cpu.end());
  const double med = median(f.cpu);
  std::printf("%-6s %-9s %8lld %7zu %9.1f %9.1f %9.1f %11.2f %10.1f\n", size, servers,
              static_cast<long long>(samples), f.cpu.size(), *lo, med, *hi, med * 1000 / static_cast<double>(samples),
              median(f.wall));
}

int run(const std::string& dsn, const std::vector<std::string>& names) {
  auto mdb = db::NewMainDB(dsn, nullptr);
  if (util::Error err = mdb->Init(); !err.ok()) throw std::runtime_error("storage init: " + err.message());
  const std::string key = util::MakeSlug();
  if (auto id = mdb->UserAdd("Bench", "bench@example.com", "Bench", "x", key, util::MakeSlug()); !id)
    throw std::runtime_error("user: " + id.error().message());

  auto& g = *new vantreld::AppContext();  // outlives the intake's background tasks
  g.ext = {"http://127.0.0.1/", "/"};
  // Each report comes a minute after the one before, so the rate limit
  // passes every one.
  std::atomic<int64_t> clock{std::time(nullptr)};
  auto rest = std::make_shared<vantreld::restAPI>(mdb, g.ext.Full, vantreld::makeAlertEnv(g),
                                                  [&clock] { return clock += 60; });
  auto endpoint = api::NewRestV1Server("/api/v1/", *rest);

  // One upload through the endpoint; the figures of the calling thread.
  auto post = [&](const std::string& server, const std::string& data, Figures& f, int want = 200) {
    util::web::Request r;
    r.method = "POST";
    r.path = r.target = "/api/v1/report";
    r.headers.set("Content-Type", "application/json");
    r.body = "{\"apikey\":\"" + key + "\",\"server\":\"" + server + "\",\"data\":" + data + "}";
    util::web::Response w;
    const double c0 = threadCPUms(), w0 = wallms();
    endpoint->ServeHTTP(r, w);
    f.cpu.push_back(threadCPUms() - c0);
    f.wall.push_back(wallms() - w0);
    if (w.status != want) throw std::runtime_error(fmt::format("report for {}: status {}", server, w.status));
  };

  const Size sizes[] = {{"10k", testsupport::kLargeReport, 10}, {"55k", testsupport::kHugeReport, 5}};
  std::printf("%-6s %-9s %8s %7s %9s %9s %9s %11s %10s\n", "report", "servers", "samples", "reports", "cpu min",
              "cpu med", "cpu max", "cpu/1k smp", "wall med");
  for (const auto& s : sizes) {
    if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end()) continue;
    std::vector<std::string> data, repeated;
    for (int i = 0; i <= s.reports; i++) {
      auto m = testsupport::MakeReport(s.shape, kAt, i);
      data.push_back(statora::Encode(*m));
      m->Tables.push_back(m->Tables[0]);
      repeated.push_back(statora::Encode(*m));
    }
    const auto samples = static_cast<int64_t>(db::ExtractMetrics(testsupport::MakeReport(s.shape, kAt).get()).size());

    Figures warm, fresh, existing, failed;
    post(fmt::format("warm-{}", s.name), data[0], warm);
    for (int i = 0; i < s.reports; i++) post(fmt::format("new-{}-{}", s.name, i), data[i], fresh);
    print(s.name, "new", samples, fresh);
    const std::string srv = fmt::format("existing-{}", s.name);
    post(srv, data[0], warm);
    for (int i = 1; i <= s.reports; i++) post(srv, data[i], existing);
    print(s.name, "existing", samples, existing);
    for (int i = 0; i < s.reports; i++) post(fmt::format("repeated-{}-{}", s.name, i), repeated[i], failed, 500);
    print(s.name, "repeated", samples, failed);
  }
  mdb->Fini();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> names(argv + std::min(argc, 2), argv + argc);
  return bench::withOwnDatabase("intake_cpu_bench", "vantrel_cpubench", argc > 1 ? argv[1] : "",
                                [&](const std::string& dsn) { return run(dsn, names); });
}
