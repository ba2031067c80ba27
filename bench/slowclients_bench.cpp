// Slow and idle clients beside normal ones against a running vantreld on the
// loopback interface (bench/slowclients sets one up and runs this). Prints
// how many slow connections were held open while the normal clients were
// served, and how the normal requests fared.
//   slowclients_bench --port N --apikey KEY [--idle 300] [--trickle 200]
//                     [--normal 4] [--seconds 30] [--report tests/data/report.json]
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "statora/model.h"
#include "support/slowload.h"

// Arguments are read as name and value pairs, so the index moves by two, and a name outside the
// list ends the run. The exit status is 2 for wrong usage, 1 when the report can't be decoded or a
// normal request failed, and 0 otherwise.
int main(int argc, char** argv) {
  slowload::Options o;
  o.idle = 300;
  o.trickle = 200;
  o.duration = std::chrono::seconds(30);
  std::string apikey, reportPath = "tests/data/report.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::stoi(v);
    else if (k == "--apikey") apikey = v;
    else if (k == "--idle") o.idle = std::stoi(v);
    else if (k == "--trickle") o.trickle = std::stoi(v);
    else if (k == "--normal") o.normal = std::stoi(v);
    else if (k == "--seconds") o.duration = std::chrono::seconds(std::stoi(v));
    else if (k == "--report") reportPath = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // The cap is on the sum of both kinds of slow connection: the defaults give 300 + 200 = 500,
  // while 3000 idle with 2500 trickling is refused although each alone would pass.
  if (o.port <= 0 || apikey.empty() || o.idle < 0 || o.trickle < 0 || o.idle + o.trickle > 5000 ||
      o.duration.count() < 1 || o.duration.count() > 600) {
    std::fprintf(stderr, "need --port and --apikey; at most 5000 slow connections and 600 s\n");
    return 2;
  }
  // Every open socket takes a file descriptor, and the usual soft limit of 1024 is far below the
  // 5000 connections allowed above. Raising the soft limit to the hard one needs no privileges.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  std::ifstream in(reportPath);
  std::stringstream ss;
  ss << in.rdbuf();
  statora::Model report;
  if (auto err = statora::Decode(ss.str(), report); !err.ok()) {
    std::fprintf(stderr, "%s: %s\n", reportPath.c_str(), err.message().c_str());
    return 1;
  }
  const int64_t at0 = report.Metadata.At;
  // Each call changes its own copy, so the decoded report stays as the template. Client 2 with n =
  // 5 sends server "bench2-5" and time at0 + 5. The lambda holds references to locals of main,
  // which must outlive slowload::run.
  o.reportBody = [&](int client, int n) {
    statora::Model m = report;
    m.Metadata.At = at0 + n;
    return "{\"apikey\":\"" + apikey + "\",\"server\":\"bench" + std::to_string(client) + "-" + std::to_string(n) +
           "\",\"data\":" + statora::Encode(m) + "}";
  };
  o.pages = {{"/ping", "", 200}, {"/servers", "", 302}};

  std::printf("%d idle and %d trickling connections, %d normal clients, %lld s, 127.0.0.1:%d\n", o.idle, o.trickle,
              o.normal, static_cast<long long>(o.duration.count()), o.port);
  auto r = slowload::run(o);
  std::printf("connections open at the server: at most %d, %.0f on average\n", r.maxServerConns,
              r.avgServerConns);
  std::printf("slow connections made %ld, closed by the server %ld\n", r.slowOpened, r.closedByServer);
  std::printf("normal requests: %ld served, %ld failed; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", r.normalOK,
              r.normalFailed, r.p50Ms, r.p99Ms, r.maxMs);
  for (const auto& f : r.failures) std::printf("  failed: %s\n", f.c_str());
  // Only failed normal requests decide the result; slow connections closed by the server are
  // printed but don't fail the run.
  return r.normalFailed == 0 ? 0 : 1;
}
