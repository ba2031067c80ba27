// Background tasks against a database made slow by a lock: the task runner's
// limit and queue and the connection pool's maximum hold under the load;
// tasks beyond the queue are dropped and requests that wait too long for a
// connection fail, each with its log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "support/logcap.h"
#include "support/pg.h"
#include "util/tasks.h"

namespace {

using namespace std::chrono_literals;

class BoundsLoadTest : public testsupport::PgTest {
 protected:
  // Server connections of the pool under test, by its application name.
  int poolConns() {
    auto rows = testsupport::query_rows(
        dsn_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bounds_load'");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }

  // Polls until pred holds; the bound only stops a hung run.
  template <typename P>
  bool eventually(P pred) {
    for (int i = 0; i < 6000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

TEST_F(BoundsLoadTest, RunnerAndPoolBoundsHoldAgainstASlowDatabase) {
  ASSERT_EQ(testsupport::exec_sql(dsn_, "CREATE TABLE slow (a int); INSERT INTO slow VALUES (1)"), "");
  // The lock makes every query of the tasks wait until it is released.
  auto holder = db::Pool::Create(dsn_);
  auto lockTx = holder->Begin(false);
  ASSERT_TRUE(lockTx.ok()) << lockTx.error().message();
  ASSERT_TRUE(lockTx->Exec("LOCK TABLE slow IN ACCESS EXCLUSIVE MODE").ok());

  constexpr size_t kMaxOpen = 5, kRunning = 12, kWaiting = 20, kTasks = 50;
  testsupport::LogCapture log;
  auto pool = db::Pool::Create(dsn_ + " application_name=bounds_load",
                               {.max_idle = kMaxOpen, .max_open = kMaxOpen, .wait_timeout = 300ms});
  util::TaskRunner runner("load", {.running = kRunning, .waiting = kWaiting});

  std::atomic<int> ok{0}, timedOut{0}, otherErr{0};
  std::atomic<bool> sampling{true};
  std::atomic<int> maxConns{0};
  std::thread sampler([&] {
    while (sampling) {
      int n = poolConns();
      int m = maxConns.load();
      while (n > m && !maxConns.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  size_t accepted = 0;
  for (size_t i = 0; i < kTasks; i++) {
    accepted += runner.Go("slow query", [pool, &ok, &timedOut, &otherErr] {
      auto rows = pool->Query("SELECT count(*) FROM slow");
      if (rows.ok())
        ok++;
      else if (rows.error().is(db::ErrPoolTimeout))
        timedOut++;
      else
        otherErr++;
    }) ? 1 : 0;
  }
  // Every slot is busy while the lock is held, so the queue fills and the
  // rest is dropped, each with its line. (A task that timed out meanwhile
  // may have made room for one more.)
  EXPECT_GE(accepted, kRunning + kWaiting);
  EXPECT_LT(accepted, kTasks);
  EXPECT_EQ(runner.Counts().dropped, kTasks - accepted);
  EXPECT_EQ(log.with("tasks: load: slow query dropped: 12 running, 20 waiting").size(), kTasks - accepted);

  // The pool opens its maximum and no more; the tasks without a connection
  // give up after the wait time-out with their line.
  ASSERT_TRUE(eventually([&] { return poolConns() == static_cast<int>(kMaxOpen); }));
  ASSERT_TRUE(eventually([&] { return timedOut >= static_cast<int>(kRunning - kMaxOpen); }));
  EXPECT_LE(pool->open_count(), kMaxOpen);
  EXPECT_EQ(runner.Counts().running, kRunning);

  ASSERT_TRUE(lockTx->Commit().ok());
  ASSERT_TRUE(eventually([&] {
    auto c = runner.Counts();
    return c.running == 0 && c.waiting == 0;
  }));
  sampling = false;
  sampler.join();

  auto c = runner.Counts();
  EXPECT_EQ(c.started, accepted);
  EXPECT_EQ(c.peakRunning, kRunning);
  EXPECT_EQ(c.peakWaiting, kWaiting);
  EXPECT_EQ(ok + timedOut, static_cast<int>(accepted));
  EXPECT_EQ(otherErr.load(), 0);
  EXPECT_GE(ok.load(), static_cast<int>(kMaxOpen));  // those that held the connections
  EXPECT_EQ(log.with("db: no connection free after 300 ms").size(), static_cast<size_t>(timedOut.load()));
  EXPECT_EQ(maxConns.load(), static_cast<int>(kMaxOpen));
  EXPECT_LE(pool->open_count(), kMaxOpen);
}

}  // namespace
