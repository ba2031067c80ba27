// Admission control: never more than the limit inside, the others enter in
// the order they came.
#include "util/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(Admission, NeverMoreThanTheLimitInside) {
  for (size_t limit : {1, 3, 8}) {
    SCOPED_TRACE(limit);
    util::Admission a(limit);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto slot = a.enter();
          int now = ++inside;
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(50us);
          --inside;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), static_cast<int>(limit));
    EXPECT_EQ(most.load(), static_cast<int>(limit));  // 16 threads do fill every place
    EXPECT_EQ(a.inside(), 0u);
    EXPECT_EQ(a.waiting(), 0u);
  }
}

TEST(Admission, WaitersEnterInTheOrderTheyCame) {
  // One place, so that the order of entering is the order of recording.
  util::Admission a(1);
  std::optional<util::Admission::Slot> first(a.enter());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto slot = a.enter();
      std::lock_guard l(mu);
      order.push_back(i);
    });
    // The next one starts only once this one waits in line.
    ASSERT_TRUE(eventually([&] { return a.waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(a.inside(), 1u);
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Admission, ALeavingSlotLetsTheNextIn) {
  util::Admission a(1);
  std::optional<util::Admission::Slot> held(a.enter());
  std::atomic<bool> entered{false};
  std::thread t([&] {
    auto slot = a.enter();
    entered = true;
  });
  ASSERT_TRUE(eventually([&] { return a.waiting() == 1; }));
  EXPECT_FALSE(entered.load());
  held.reset();
  t.join();
  EXPECT_TRUE(entered.load());
}

TEST(Admission, LimitBelowOneCountsAsOne) {
  util::Admission a(0);
  EXPECT_EQ(a.limit(), 1u);
  auto slot = a.enter();
  EXPECT_EQ(a.inside(), 1u);
}

}  // namespace
