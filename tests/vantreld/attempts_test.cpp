// The attempt limiter of quick-view deletion codes.
#include "vantreld/web/webapi/attempts.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantreld::webapi::AttemptLimiter;

TEST(AttemptLimiter, RefusesAKeyOnceItsAttemptsAreUsedUpUntilTheWindowEnds) {
  AttemptLimiter l(3, 100, 1000);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(l.Try("a", 1000 + i)) << i;
  EXPECT_FALSE(l.Try("a", 1050));
  EXPECT_FALSE(l.Try("a", 1099));  // the window counts from the first attempt
  EXPECT_TRUE(l.Try("b", 1099));   // other keys are not touched
  EXPECT_TRUE(l.Try("a", 1100));   // a new window
  EXPECT_TRUE(l.Try("a", 1101));
}

TEST(AttemptLimiter, RefundGivesBackAndForgetClears) {
  AttemptLimiter l(2, 100, 1000);
  EXPECT_TRUE(l.Try("a", 0));
  EXPECT_TRUE(l.Try("a", 0));
  l.Refund("a");
  EXPECT_TRUE(l.Try("a", 0));
  EXPECT_FALSE(l.Try("a", 0));
  l.Forget("a");
  EXPECT_TRUE(l.Try("a", 0));
  l.Refund("nope");  // unknown keys are no error
}

TEST(AttemptLimiter, StaysWithinItsBound) {
  AttemptLimiter l(1, 100, 1500);
  for (int i = 0; i < 5000; i++) ASSERT_TRUE(l.Try("k" + std::to_string(i), 0));
  EXPECT_LE(l.Size(), 1500u);
  // Entries whose window has run out are swept first.
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(l.Try("n" + std::to_string(i), 500));
  EXPECT_LE(l.Size(), 1500u);
  EXPECT_FALSE(l.Try("n1999", 500));
}

TEST(AttemptLimiter, AttemptsSentTogetherCannotAllPass) {
  AttemptLimiter l(10, 100, 1000);
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++)
        if (l.Try("slug", 0)) passed++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 10);
}

}  // namespace
