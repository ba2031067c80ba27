// The figures of "/ping": read at most once a second, shown in between.
#include "vantreld/web/pingfigures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vantreld {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeProcess {
  std::atomic<int> reads{0};
  std::atomic<int64_t> nowNs{0};
  PingFigures figures{[this] {
                        int n = ++reads;
                        return ProcessFigures{1.5 * n, 10 + n};
                      },
                      [this] { return TimePoint(std::chrono::nanoseconds(nowNs.load())); }};
  void advance(std::chrono::nanoseconds d) { nowNs += d.count(); }
};

TEST(PingFigures, ReadAtMostOnceASecond) {
  FakeProcess p;
  struct Step {
    std::chrono::nanoseconds advance;
    int reads;  // readings taken so far, after the get
    int threads;
  };
  const Step steps[] = {
      {0ns, 1, 11},              // the first get reads
      {0ns, 1, 11},              // same instant: the reading is shown
      {999ms, 1, 11},            // just under a second: still the old one
      {1ms, 2, 12},              // a second after the first reading
      {500ms, 2, 12},
      {10s, 3, 13},              // after a quiet spell: one new reading
      {1s - 1ns, 3, 13},
  };
  for (const auto& s : steps) {
    p.advance(s.advance);
    ProcessFigures f = p.figures.get();
    EXPECT_EQ(p.reads.load(), s.reads) << "after " << s.advance.count() << "ns";
    EXPECT_EQ(f.threads, s.threads);
    EXPECT_DOUBLE_EQ(f.allocatedMiB, 1.5 * (f.threads - 10));
  }
}

TEST(PingFigures, ConcurrentCallersShareOneReading) {
  FakeProcess p;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (p.figures.get().threads != 11) ++wrong;  // never the zeros before the first reading
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.reads.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PingFigures, ReadsThisProcess) {
  std::thread extra([] { std::this_thread::sleep_for(50ms); });
  ProcessFigures f = readProcessFigures();
  extra.join();
  EXPECT_GE(f.threads, 2);  // the test's main thread and extra
  EXPECT_GT(f.allocatedMiB, 0);
}

}  // namespace
}  // namespace vantreld
