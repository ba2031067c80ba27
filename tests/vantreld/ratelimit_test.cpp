#include "vantreld/intake/ratelimit.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantreld::RateLimiter;

TEST(RateLimiter, WindowEdges) {
  struct Step {
    int64_t at;
    bool pass;
  };
  const std::vector<std::vector<Step>> runs = {
      {{0, true}, {54, false}, {55, true}, {100, false}},
      // a refused report does not move the window
      {{0, true}, {54, false}, {55, true}, {109, false}, {110, true}},
      // an earlier clock (stepped back) is still inside the window
      {{1000, true}, {990, false}, {1055, true}},
  };
  for (const auto& run : runs) {
    RateLimiter rl;
    for (const auto& s : run) EXPECT_EQ(rl.Allow("k", s.at), s.pass) << "second " << s.at;
  }
}

TEST(RateLimiter, KeysAreIndependent) {
  RateLimiter rl;
  EXPECT_TRUE(rl.Allow("apikeyA" "srv1", 0));
  EXPECT_TRUE(rl.Allow("apikeyA" "srv2", 1));
  EXPECT_TRUE(rl.Allow("apikeyB" "srv1", 2));
  EXPECT_FALSE(rl.Allow("apikeyA" "srv1", 3));
  EXPECT_FALSE(rl.Allow("apikeyA" "srv2", 4));
}

TEST(RateLimiter, ConcurrentReportsForOneKeyPassOnce) {
  for (int round = 0; round < 50; ++round) {
    RateLimiter rl;
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        if (rl.Allow("same", 100)) ++passed;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

// Many distinct keys over a long time: old entries go, young ones keep
// refusing exactly as before.
TEST(RateLimiter, DropsEntriesPastTheWindow) {
  RateLimiter rl;
  int64_t now = 0;
  for (int i = 0; i < 100000; ++i) {
    if (i % 100 == 0) ++now;  // 100 new keys a second
    ASSERT_TRUE(rl.Allow("key" + std::to_string(i), now));
  }
  // About 55 s worth of keys (5500) survive a sweep; the map never holds
  // every key it has seen.
  EXPECT_LT(rl.Size(), 20000u);
  // Keys still inside their window are refused, older ones pass again.
  EXPECT_FALSE(rl.Allow("key99999", now));
  EXPECT_FALSE(rl.Allow("key" + std::to_string(100000 - 54 * 100), now));
  EXPECT_TRUE(rl.Allow("key" + std::to_string(100000 - 56 * 100), now));
  EXPECT_TRUE(rl.Allow("key0", now));
}

}  // namespace
