// The built vantreld with scheduled jobs: runs every second, skipped bad
// jobs, and a shutdown that waits for a task under way.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "db/pool.h"
#include "proc.h"
#include "support/pg.h"

namespace {

using vtproc::eventually;
using vtproc::inOrder;

// Fixture with one valid job that is due every second and two broken ones: one command lacks its
// argument, the other schedule has three fields. The daemon is expected to start with just the
// valid job.
class JobsProcess : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before dsn_ is used.
    if (IsSkipped() || HasFailure()) return;
    root_.shareFromCheckout();
    root_.config("DSN = \"" + dsn_ +
                 "\"\n"
                 "[CronJob.prune]\n"
                 "Spec = \"* * * * * *\"\n"
                 "Commands = [\"sessions.prune 1\"]\n"
                 "[CronJob.nodays]\n"
                 "Spec = \"@daily\"\n"
                 "Commands = [\"sessions.prune\"]\n"
                 "[CronJob.badspec]\n"
                 "Spec = \"* * *\"\n"
                 "Commands = [\"vacuum\"]\n");
  }
  int64_t count(const std::string& sql) { return std::stoll(vtproc::query(dsn_, sql).at(0)); }
  // Adds sessions aged two days, three days and zero, so pruning with a limit of one day removes
  // two and leaves "new". All three come in one INSERT, so no run can see just one of the old
  // ones.
  void oldSessions() {
    ASSERT_EQ(testsupport::exec_sql(dsn_,
                                    "INSERT INTO users (id, name, company, email, password) VALUES (1, 'n', 'c', "
                                    "'u@example.com', 'x');"
                                    "INSERT INTO sessions (id, user_id, created) VALUES ('old1', 1, now() - "
                                    "'2 days'::interval), ('old2', 1, now() - '3 days'::interval), ('new', 1, now())"),
              "");
  }

  vtproc::Root root_;
};

TEST_F(JobsProcess, JobDueEverySecondPrunesSessions) {
  vtproc::ReadyDaemon d;
  d.start(root_);
  oldSessions();
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM sessions") == 1; })) << root_.log();
  EXPECT_EQ(vtproc::query(dsn_, "SELECT id FROM sessions"), std::vector<std::string>{"new"});
  // Waited for separately, since the deleted rows can be seen in the database before the daemon
  // has written its log line.
  ASSERT_TRUE(eventually([&] {
    return root_.log().find(", deleted 2 rows") != std::string::npos;
  })) << root_.log();
  d.stop();
  std::string log = root_.log();
  EXPECT_NE(log.find("warning: ignoring bad cron job 'nodays': sessions.prune command needs 1 argument (no. of days)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("warning: ignoring bad cron job 'badspec': expected 5 to 6 fields, found 3: '* * *'"),
            std::string::npos);
  EXPECT_TRUE(inOrder(log, {"(internal) cron started with 1 jobs", "task: prune/sessions.prune starting",
                            "task: sessions.prune (1 days) completed successfully in ", "(internal) cron shutdown",
                            "DAL shutdown", "vantrel exiting, bye"}));
}

// SIGTERM while a prune waits for a lock: the daemon waits for the task,
// which completes once the lock goes, and then stops.
TEST_F(JobsProcess, StopWaitsForTheRunningTask) {
  vtproc::NotifySocket notify(root_.dir() / "notify");
  vtproc::Daemon d(root_, {}, {"NOTIFY_SOCKET=" + notify.path()});
  ASSERT_EQ(notify.next(), "READY=1") << root_.log();
  oldSessions();
  // Shows that the job is running and has cleared the old rows before the lock is brought in.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM sessions") == 1; })) << root_.log();

  // The test needs a connection of its own that keeps a transaction, and with it the lock, open
  // across the steps below.
  auto pool = db::Pool::Create(dsn_);
  auto tx = pool->Begin(false);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // This mode conflicts with every other table lock, so the next prune blocks until the commit.
  // Counting sessions from another connection would block too, which is why the wait below looks
  // at pg_locks.
  ASSERT_TRUE(tx->Exec("LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE").ok());
  // A run that started after the lock is now waiting for it.
  ASSERT_TRUE(eventually([&] {
    return count("SELECT count(*) FROM pg_locks WHERE relation = 'sessions'::regclass AND NOT granted") > 0;
  }));
  // Remembers where the log ends, so the later searches see only what was written from the stop
  // signal on.
  size_t before = root_.log().size();
  d.signal(SIGTERM);
  // Longer than the one second between runs, so at least one more run would fall due while the
  // daemon is stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(d.running()) << "the daemon must wait for the task under way";
  EXPECT_EQ(root_.log().find("(internal) cron shutdown", before), std::string::npos);
  // Ends the transaction and releases the lock, which lets the blocked prune finish and the
  // shutdown go on.
  ASSERT_TRUE(tx->Commit().ok());

  EXPECT_EQ(d.wait(), 0);
  std::string tail = root_.log().substr(before);
  EXPECT_TRUE(inOrder(tail, {"task: sessions.prune (1 days) completed successfully in ", "(internal) cron shutdown",
                             "DAL shutdown", "vantrel exiting, bye"}))
      << tail;
  // No run starts after the scheduler stopped.
  auto lastStart = tail.rfind("task: prune/sessions.prune starting");
  EXPECT_LT(lastStart, tail.find("(internal) cron shutdown"));
  pool->Close();
}

}  // namespace
