// Anonymous clients cannot make the daemon run out of memory: 64 clients
// post at once a quarter-megabyte gzip body that inflates to 250 MiB. Each is
// refused, "/ping" keeps answering, and the daemon's peak resident memory
// stays under 2 GiB.
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "served.h"

namespace {

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon keeps a field from matching a longer name that begins the same way. For a line such
  // as "VmHWM:   5120 kB", stol skips the blanks and stops at the unit, giving 5120.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  // Also reached when the file cannot be opened, for example because the process has gone.
  return -1;
}

TEST(GzipBomb, SixtyFourAtOnceStayWithinMemory) {
  if (!served::haveCluster()) GTEST_SKIP() << "needs PostgreSQL: set VANTREL_TEST_PG (scripts/test does)";
  // 250 shifted left by 20 is 262144000 bytes of blanks inside one JSON string, which compress to
  // less than the 1 MiB checked next.
  const std::string bomb = testsupport::gzipWithBlanks("{\"data\":\"", size_t{250} << 20, "\"}");
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  served::Env env;
  ASSERT_EQ(env.setUp(), "");
  ASSERT_EQ(env.startDaemon(), "");
  const pid_t pid = env.daemon->pid();
  // VmHWM is the high-water mark of resident memory and catches a peak that is over before it is
  // read, which sampling VmRSS could miss.
  const long before = statusKiB(pid, "VmHWM");

  std::atomic<bool> done{false};
  std::atomic<int> pings{0}, pingFailures{0};
  std::atomic<long> slowestPingMs{0};
  std::thread pinger([&] {
    while (!done.load()) {
      auto start = std::chrono::steady_clock::now();
      auto res = env.ping();
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (res.status == 200) {
        ++pings;
        // The separate load and store are enough because only this thread writes the value.
        if (ms > slowestPingMs.load()) slowestPingMs = ms;
      } else {
        ++pingFailures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::mutex mu;
  // Shared by the client threads and changed only under mu; a failed request is counted under its
  // error text, so it shows up as an unexpected answer below.
  std::map<std::string, int> answers;  // "status body" -> count
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; i++) {
    clients.emplace_back([&] {
      auto res = testsupport::http_request("POST", env.base + "/api/v1/quick", bomb,
                                           {"Content-Type: application/json", "Content-Encoding: gzip"});
      std::lock_guard lock(mu);
      answers[res.error.empty() ? std::to_string(res.status) + " " + res.body : res.error]++;
    });
  }
  for (auto& t : clients) t.join();
  // The daemon still serves ordinary requests once the bombs are gone.
  auto after = env.ping();
  // Set only after the clients are joined, so the pings cover the whole time the bombs are being
  // handled.
  done = true;
  pinger.join();
  // Must be read while the daemon is alive, because its status file goes away with it.
  const long peak = statusKiB(pid, "VmHWM");

  std::cout << "[ figures  ] peak resident memory " << before / 1024 << " MiB before, " << peak / 1024
            << " MiB after 64 bombs; /ping answered " << pings << " times, slowest " << slowestPingMs
            << " ms; answers:";
  for (const auto& [k, n] : answers) std::cout << " " << n << " x \"" << k.substr(0, k.find('\n')) << "\"";
  std::cout << "\n";
  EXPECT_TRUE(env.daemon->running());
  EXPECT_EQ(after.status, 200);
  EXPECT_GT(peak, 0);
  // The values are in KiB, so 2 shifted left by 20 is 2097152 KiB, or 2 GiB.
  EXPECT_LT(peak, 2L << 20) << "KiB";
  EXPECT_GT(pings.load(), 0);
  EXPECT_EQ(pingFailures.load(), 0);
  int refused = 0;
  for (const auto& [k, n] : answers) {
    // Either refusal will do, and how the 64 split between them depends on timing; only the sum is
    // fixed.
    if (k == "400 read error\n" || k == "503 server busy\n") {
      refused += n;
    } else {
      ADD_FAILURE() << n << " answered: " << k;
    }
  }
  EXPECT_EQ(refused, 64);
  const std::string log = env.root.log();
  // At least one body must have been inflated up to the limit. Had every client been told the
  // server was busy, the count of 64 would hold without testing the limit.
  EXPECT_NE(log.find("gzip: inflated body too large"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
