/*
 * Runs the scheduler against the real clock with small commands whose tasks write into a shared
 * `Trace`. The command makers turn the configured lines into tasks, the scheduler runs those from
 * its own threads, and the test thread polls with `eventually` until enough has happened, then
 * calls Stop and looks at the trace and the captured log. Nearly all jobs that run use an
 * every-second expression to keep the waits short. The tasks hold a reference to the trace, so it
 * is declared before the scheduler and must outlive the last run.
 */
#include "util/cron/cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/logcap.h"

namespace {

using namespace std::chrono_literals;
using util::cron::Config;
using util::cron::Cron;
using util::cron::JobConfig;
using util::cron::Task;
using util::cron::TaskMakerMap;

// What the tasks of a test did, in order.
class Trace {
 public:
  // Called from job threads, and from several at once when runs overlap, while the test thread
  // reads; hence the lock here and in both readers.
  void add(std::string s) {
    std::lock_guard lk(mu_);
    v_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a caller can walk through it while tasks go on adding.
  std::vector<std::string> get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  size_t count(const std::string& s) const {
    std::lock_guard lk(mu_);
    return std::count(v_.begin(), v_.end(), s);
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> v_;
};

// Polls about every 10 ms and returns as soon as the condition holds, so the limit costs time only
// on failure. The steady clock keeps the limit right even if the system time is changed meanwhile.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit: the condition may have come true during the final sleep.
  return pred();
}

// "say WORD" records "job:WORD"; "need N" wants exactly one more word;
// "slow MS WORD" records "job:WORD:start", sleeps, records "job:WORD:end";
// "throw" throws.
TaskMakerMap makers(Trace& t) {
  // There are two stages: the maker runs once, when the job is built, and can refuse the line; the
  // task it returns runs later, once per run. Tasks therefore copy the job name and words, whose
  // references end with the maker call, and share only the trace by reference.
  TaskMakerMap m;
  m["say"] = [&t](const std::string& job, const std::vector<std::string>& w) -> util::Result<Task> {
    // w[0] is the command itself, so the argument is w[1]. Further words are ignored, and a bare
    // "say" records an empty word.
    std::string word = w.size() > 1 ? w[1] : "";
    return Task([&t, job, word] { t.add(job + ":" + word); });
  };
  m["need"] = [](const std::string&, const std::vector<std::string>& w) -> util::Result<Task> {
    // The command word is counted too: "need 1" has size 2 and passes, "need" and "need 1 2" do
    // not.
    if (w.size() != 2) return util::Error("need command needs 1 argument");
    return Task([] {});
  };
  m["slow"] = [&t](const std::string& job, const std::vector<std::string>& w) -> util::Result<Task> {
    int ms = std::stoi(w.at(1));
    std::string word = w.at(2);
    return Task([&t, job, ms, word] {
      // Separate start and end entries let a test see that a task has begun and, later, that it
      // was not cut off.
      t.add(job + ":" + word + ":start");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      t.add(job + ":" + word + ":end");
    });
  };
  m["throw"] = [](const std::string&, const std::vector<std::string>&) -> util::Result<Task> {
    // Throws when the task runs, not when it is made, so the job is accepted and the failure falls
    // within a run.
    return Task([] { throw std::runtime_error("boom"); });
  };
  return m;
}

TEST(Cron, NoJobs) {
  testsupport::LogCapture log;
  Trace t;
  auto c = Cron::New({}, makers(t));
  EXPECT_TRUE(c->Start().ok());
  c->Stop();
  // The whole list is compared, so one extra or missing log line fails the test.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"(internal) cron started with 0 jobs", "(internal) cron shutdown"}));
}

TEST(Cron, StopWithoutStart) {
  testsupport::LogCapture log;
  Trace t;
  auto c = Cron::New({}, makers(t));
  c->Stop();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"(internal) cron shutdown"}));
}

TEST(Cron, MakeJobChecksEveryLine) {
  Trace t;
  // Never started: makeJob is called directly, without schedule or threads, and the result is
  // checked at once.
  Cron c({}, makers(t));
  // One bad line rejects the whole job, even after good ones. The expression is checked before the
  // commands: the "61" row has no commands either, yet reports the seconds.
  struct Case {
    JobConfig job;
    const char* err;  // "" for a good job
  } cases[] = {
      {{"* * * * * *", {"say a", "  say\tb  c "}}, ""},
      {{"@every 90s", {"need 1"}}, ""},
      {{"0 0 3 * *", {"say x"}}, ""},
      {{"* * * *", {"say a"}}, "expected 5 to 6 fields, found 4: '* * * *'"},
      {{"61 * * * * *", {}}, "seconds out of range 0-59 in '61'"},
      {{"* * * * * *", {}}, "no commands specified"},
      {{"* * * * * *", {"say a", ""}}, "invalid command syntax"},
      {{"* * * * * *", {" \t "}}, "invalid command syntax"},
      {{"* * * * * *", {"say a", "nosuch 1"}}, "unknown command 'nosuch'"},
      {{"* * * * * *", {"Say a"}}, "unknown command 'Say'"},
      {{"* * * * * *", {"say a", "need"}}, "need command needs 1 argument"},
      {{"* * * * * *", {"need 1 2"}}, "need command needs 1 argument"},
  };
  for (const auto& c2 : cases) {
    auto j = c.makeJob("job", c2.job);
    // Compares the first character with the terminator, so true means an empty string, a row that
    // should succeed.
    if (*c2.err == 0) {
      EXPECT_TRUE(j.ok()) << c2.job.Spec << ": " << j.error().message();
    } else {
      ASSERT_FALSE(j.ok()) << c2.job.Spec;
      EXPECT_EQ(j.error().message(), c2.err) << c2.job.Spec;
    }
  }
  // The made job runs its lines in order with their words.
  auto j = c.makeJob("nightly", {"* * * * * *", {"say a", "  say\tb  c ", "say"}});
  ASSERT_TRUE(j.ok());
  (*j)();
  // Words are split at runs of spaces and tabs, so "  say\tb  c " gives say, b and c, of which c
  // is ignored. The jobs built in the loop were never called and left nothing in the trace.
  EXPECT_EQ(t.get(), (std::vector<std::string>{"nightly:a", "nightly:b", "nightly:"}));
  EXPECT_EQ(c.running(), 0);
}

// Bad jobs are logged and skipped, the good one runs every second with its
// tasks in order.
TEST(Cron, StartSkipsBadJobsAndRunsTheRest) {
  testsupport::LogCapture log;
  Trace t;
  Config cfg{
      {"good", {"* * * * * *", {"say 1", "say 2"}}},
      {"nodays", {"* * * * * *", {"need"}}},
      {"blank", {"* * * * * *", {""}}},
      {"unknown", {"@daily", {"vacuum"}}},
      {"badspec", {"* * *", {"say 1"}}},
      {"never", {"0 0 0 30 2 *", {"say 1"}}},
  };
  auto c = Cron::New(cfg, makers(t));
  // Start succeeds although five of the six jobs are dropped; the reasons appear only in the log.
  ASSERT_TRUE(c->Start().ok());
  // The second "good:2" proves two full runs and so a repeat.
  ASSERT_TRUE(eventually([&] { return t.count("good:2") >= 2; }));
  c->Stop();
  auto runs = t.get();
  // Only the alternation is checked: a run that Stop ended between its tasks may leave a single
  // "good:1" at the end, which still fits.
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], i % 2 == 0 ? "good:1" : "good:2") << i;

  auto warn = log.with("cron job");
  // Sorted so that the order in which the jobs are handled does not matter. The line for 'never'
  // reads differently because its expression parses and its command is known; it is refused only
  // because there is no next time.
  std::sort(warn.begin(), warn.end());
  EXPECT_EQ(warn, (std::vector<std::string>{
                      "warning: failed to add cron job 'never': the expression '0 0 0 30 2 *' gives no time",
                      "warning: ignoring bad cron job 'badspec': expected 5 to 6 fields, found 3: '* * *'",
                      "warning: ignoring bad cron job 'blank': invalid command syntax",
                      "warning: ignoring bad cron job 'nodays': need command needs 1 argument",
                      "warning: ignoring bad cron job 'unknown': unknown command 'vacuum'",
                  }));
  EXPECT_EQ(log.with("(internal) cron started").at(0), "(internal) cron started with 1 jobs");
  EXPECT_EQ(log.messages().back(), "(internal) cron shutdown");

  // Nothing runs after Stop.
  size_t n = t.get().size();
  // Longer than the one-second period, so a schedule that was still alive would have come due at
  // least once.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(t.get().size(), n);
}

// Stop during the first of two tasks lets it finish, skips the second and
// returns after the run has ended.
TEST(Cron, StopLetsTheRunningTaskFinish) {
  testsupport::LogCapture log;
  Trace t;
  auto c = Cron::New({{"two", {"* * * * * *", {"slow 700 first", "say second"}}}}, makers(t));
  ASSERT_TRUE(c->Start().ok());
  // Waits until the run is inside its first task. Polling takes about 10 ms, which leaves most of
  // the 700 ms for Stop to arrive before the second task is reached.
  ASSERT_TRUE(eventually([&] { return t.count("two:first:start") == 1; }));
  c->Stop();
  EXPECT_EQ(c->running(), 0);
  // Compared with the number of starts, not with 1, so every task that began has to have ended.
  EXPECT_EQ(t.count("two:first:end"), t.count("two:first:start"));
  EXPECT_EQ(t.count("two:second"), 0u);
  EXPECT_EQ(log.messages().back(), "(internal) cron shutdown");
}

// A job due again while its run is still going starts a second run beside it.
TEST(Cron, RunsOfOneJobOverlap) {
  Trace t;
  auto c = Cron::New({{"long", {"* * * * * *", {"slow 2500 x"}}}}, makers(t));
  ASSERT_TRUE(c->Start().ok());
  // The task takes 2.5 seconds and comes due every second, so two runs are alive together soon
  // after the second one starts.
  ASSERT_TRUE(eventually([&] { return c->running() >= 2; }));
  c->Stop();
  EXPECT_EQ(c->running(), 0);
  // Stop waited for the overlapping runs as well, so at least two ends are recorded by now.
  EXPECT_GE(t.count("long:x:end"), 2u);
}

// An exception that escapes a task ends that run only: the later tasks are
// skipped, the run is uncounted and the job runs again.
TEST(Cron, ExceptionEndsTheRunOnly) {
  testsupport::LogCapture log;
  Trace t;
  auto c = Cron::New({{"bad", {"* * * * * *", {"say before", "throw", "say after"}}}}, makers(t));
  ASSERT_TRUE(c->Start().ok());
  // A second "before" shows that the job came due again after a run that threw.
  ASSERT_TRUE(eventually([&] { return t.count("bad:before") >= 2; }));
  c->Stop();
  EXPECT_EQ(c->running(), 0);
  EXPECT_EQ(t.count("bad:after"), 0u);
  auto lines = log.with("cron: ");
  ASSERT_FALSE(lines.empty());
  // Later runs may log the same failure, so only the first line is compared; it carries the
  // exception's own text.
  EXPECT_EQ(lines[0], "cron: job run failed: boom");
}

}  // namespace
