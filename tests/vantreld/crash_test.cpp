// A crash loses nothing that was acknowledged: vantreld is killed with
// SIGKILL while several clients post reports; after a restart every report
// that was answered 200 is stored with all its samples, and no report is
// stored in part.

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/metrics.h"
#include "served.h"
#include "statora/model.h"

namespace {

struct Stored {
  bool hasReport = false;
  int64_t lastReport = 0;  // Unix seconds
  int64_t metricCount = 0;
  int64_t samples = 0;
  int64_t samplesAtLast = 0;
};

// Every server of the account with its report and samples.
std::map<std::string, Stored> readServers(const std::string& dsn, std::string& err) {
  std::map<std::string, Stored> out;
  auto rows = testsupport::query_rows(
      dsn,
      "SET TimeZone TO 'UTC';"
      "SELECT s.name, s.report IS NOT NULL, COALESCE(EXTRACT(EPOCH FROM s.last_report)::bigint, 0),"
      " s.metric_count, count(t.series_id),"
      " count(t.series_id) FILTER (WHERE t.at = s.last_report AT TIME ZONE 'UTC')"
      " FROM servers s LEFT JOIN series se ON se.server_id = s.id"
      " LEFT JOIN timeseries t ON t.series_id = se.id GROUP BY s.id",
      &err);
  for (const auto& row : rows) {
    Stored s;
    s.hasReport = row[1] == "t";
    s.lastReport = std::stoll(row[2]);
    s.metricCount = std::stoll(row[3]);
    s.samples = std::stoll(row[4]);
    s.samplesAtLast = std::stoll(row[5]);
    out[row[0]] = s;
  }
  return out;
}

// How many samples the fixture report gives.
int64_t fixtureSamples() {
  auto up = nlohmann::json::parse(served::reportBody("x", 1718281500));
  statora::Model m;
  if (auto err = statora::Decode(up["data"].dump(), m); !err.ok()) ADD_FAILURE() << err.message();
  return static_cast<int64_t>(db::ExtractMetrics(&m).size());
}

TEST(Crash, AcknowledgedReportsSurviveSigkill) {
  if (!served::haveCluster()) GTEST_SKIP() << "needs PostgreSQL: set VANTREL_TEST_PG (scripts/test does)";
  const int64_t want = fixtureSamples();
  ASSERT_GT(want, 100) << "the fixture should make many samples";
  served::Env env;
  ASSERT_EQ(env.setUp(), "");
  ASSERT_EQ(env.startDaemon(), "");
  ASSERT_EQ(env.addAccount(), "");

  std::mutex mu;
  std::map<std::string, int64_t> acked;  // server -> report time, answered 200
  std::set<std::string> unanswered;      // the request ended without an answer
  const int rounds = 3, clients = 6;
  for (int round = 0; round < rounds; round++) {
    std::atomic<bool> stop{false};
    std::atomic<int> roundAcked{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; k++) {
      threads.emplace_back([&, k] {
        for (int i = 0; !stop.load(); i++) {
          // One report per server: the rate limit never answers.
          std::string server = "r" + std::to_string(round) + "c" + std::to_string(k) + "n" + std::to_string(i);
          int64_t at = 1718281500 + round * 100000 + k * 1000 + i;
          auto r = env.post("/api/v1/report", served::reportBody(server, at));
          std::lock_guard lock(mu);
          if (r.status == 200) {
            acked[server] = at;
            roundAcked++;
          } else if (!r.error.empty()) {
            unanswered.insert(server);
          } else {
            ADD_FAILURE() << server << ": status " << r.status << " " << r.body;
          }
          if (!r.error.empty()) return;  // the daemon is gone
        }
      });
    }
    // Kill while reports are in flight: after a few were acknowledged.
    vtproc::eventually([&] { return roundAcked.load() >= 10 * (round + 1); });
    env.killDaemon();
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(env.startDaemon(), "");
  }

  std::string err;
  auto stored = readServers(env.dsn(), err);
  ASSERT_EQ(err, "");
  size_t extra = 0;
  for (const auto& [server, at] : acked) {
    auto it = stored.find(server);
    ASSERT_NE(it, stored.end()) << "acknowledged report of " << server << " is lost";
    EXPECT_TRUE(it->second.hasReport) << server;
    EXPECT_EQ(it->second.lastReport, at) << server;
    EXPECT_EQ(it->second.metricCount, want) << server;
    EXPECT_EQ(it->second.samplesAtLast, want) << server;
  }
  for (const auto& [server, s] : stored) {
    // Whatever is stored is stored whole, answered or not.
    EXPECT_TRUE(s.hasReport) << server << " exists without its report";
    EXPECT_EQ(s.samples, want) << server << " has part of its samples";
    EXPECT_EQ(s.samplesAtLast, want) << server;
    if (!acked.count(server)) {
      extra++;
      EXPECT_TRUE(unanswered.count(server)) << server << " stored but refused";
    }
  }
  std::cout << "[ figures  ] " << rounds << " kills, " << acked.size() << " reports acknowledged (all stored), "
            << unanswered.size() << " cut off by the kill, of which " << extra << " stored whole\n";
}

}  // namespace
