#include "util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/logcap.h"

namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until it opens.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until pred holds; the bound only stops a hung run.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(TaskRunner, RunsTasksAndCountsThem) {
  util::TaskRunner r("t", {.running = 4, .waiting = 10});
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; i++) EXPECT_TRUE(r.Go("inc", [&] { ran++; }));
  ASSERT_TRUE(eventually([&] { return ran == 8 && r.Counts().running == 0; }));
  auto c = r.Counts();
  EXPECT_EQ(c.started, 8u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.waiting, 0u);
  EXPECT_LE(c.peakRunning, 4u);
}

// Full runner: the limit holds, the queue fills, the rest is dropped with a
// log line naming the task; queued tasks run once slots free up.
TEST(TaskRunner, BoundsRunningAndWaitingAndDropsTheRest) {
  testsupport::LogCapture log;
  util::TaskRunner r("bounded", {.running = 3, .waiting = 5});
  Gate gate;
  std::atomic<int> inside{0}, most{0}, ran{0};
  auto task = [&] {
    int n = ++inside;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    gate.wait();
    --inside;
    ran++;
  };
  int accepted = 0;
  for (int i = 0; i < 20; i++) accepted += r.Go("blocked", task) ? 1 : 0;
  EXPECT_EQ(accepted, 8);
  ASSERT_TRUE(eventually([&] { return inside == 3; }));
  auto c = r.Counts();
  EXPECT_EQ(c.running, 3u);
  EXPECT_EQ(c.waiting, 5u);
  EXPECT_EQ(c.dropped, 12u);
  auto lines = log.with("tasks: bounded: blocked dropped: 3 running, 5 waiting");
  EXPECT_EQ(lines.size(), 12u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return ran == 8 && r.Counts().running == 0; }));
  EXPECT_EQ(most.load(), 3);
  c = r.Counts();
  EXPECT_EQ(c.started, 8u);
  EXPECT_EQ(c.peakRunning, 3u);
  EXPECT_EQ(c.peakWaiting, 5u);
  // Room again once drained.
  EXPECT_TRUE(r.Go("after", [&] { ran++; }));
  ASSERT_TRUE(eventually([&] { return ran == 9; }));
}

TEST(TaskRunner, ThrowingTaskIsLoggedAndFreesItsSlot) {
  testsupport::LogCapture log;
  util::TaskRunner r("x", {.running = 1, .waiting = 1});
  std::atomic<bool> later{false};
  EXPECT_TRUE(r.Go("boom", [] { throw std::runtime_error("kaput"); }));
  EXPECT_TRUE(r.Go("later", [&] { later = true; }));
  ASSERT_TRUE(eventually([&] { return later.load() && r.Counts().running == 0; }));
  EXPECT_EQ(log.with("tasks: x: boom failed: kaput").size(), 1u);
}

// A dropped task's captures are released at once (callers rely on it to
// count their own work down), and nothing of it runs.
TEST(TaskRunner, DroppedTaskReleasesWhatItOwns) {
  util::TaskRunner r("d", {.running = 1, .waiting = 0});
  Gate gate;
  ASSERT_TRUE(r.Go("hold", [&] { gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return r.Counts().running == 1; }));
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(r.Go("extra", [owned = std::move(owned), &ran] { ran = true; }));
  EXPECT_TRUE(watch.expired());
  gate.open();
  ASSERT_TRUE(eventually([&] { return r.Counts().running == 0; }));
  EXPECT_FALSE(ran.load());
}

// The runner's state lives on with its tasks: destroying it while one runs
// neither waits for the task nor breaks it.
TEST(TaskRunner, OutlivedByItsTasks) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    util::TaskRunner r("gone", {.running = 1, .waiting = 2});
    ASSERT_TRUE(r.Go("a", [gate] { gate->wait(); }));
    ASSERT_TRUE(r.Go("b", [done] { *done = true; }));
  }
  gate->open();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

}  // namespace
