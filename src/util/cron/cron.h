// Scheduled jobs from the configuration: each job's command lines are turned
// into tasks through a table of task makers when the jobs are scheduled; a
// due job runs its tasks one after another on a thread of its own. Stop lets
// the task under way finish, skips the rest and waits for the runs.
//
// Thread safety: New, Start and Stop from one thread; runs happen on their
// own threads, beside each other. Ownership: Cron owns the configuration,
// the maker table and the scheduler; each run owns its tasks (copies) and
// shares the run count and shutdown flag with Cron, so Stop must come before
// the Cron goes away for the runs to be waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/cron/config.h"
#include "util/cron/scheduler.h"
#include "util/result.h"

namespace util::cron {

// One command line made ready to run.
using Task = std::function<void()>;

// Checks a command line (job name, its words with the command word first)
// and gives the task, or the reason it cannot run.
using TaskMaker = std::function<util::Result<Task>(const std::string& job, const std::vector<std::string>& words)>;

// Command word to maker.
using TaskMakerMap = std::map<std::string, TaskMaker>;

// One job: its tasks in command-line order.
using Job = std::function<void()>;

class Cron {
 public:
  static std::unique_ptr<Cron> New(Config config, TaskMakerMap makers);
  Cron(Config config, TaskMakerMap makers);
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Schedules every valid job; starts the clock when there is one. Logs
  // "(internal) cron started with N jobs"; never fails.
  util::Error Start();
  // Sets the shutdown flag, stops the clock, waits for the runs under way;
  // logs "(internal) cron shutdown".
  void Stop();

  // Makes the job and adds it to the scheduler; false, with a warning line,
  // when either fails.
  bool schedule(const std::string& name, const JobConfig& job);
  // The job of a configuration: the expression must parse and every command
  // line must name a known command whose maker accepts it.
  util::Result<Job> makeJob(const std::string& name, const JobConfig& job);
  // One run: the tasks in order until the shutdown flag is seen.
  void runJob(const std::vector<Task>& tasks);

  // Runs under way now.
  int running() const;

 private:
  // Shared with the runs: the count of runs under way and the flag.
  struct Runs {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::atomic<uint64_t> shutdown{0};
  };
  static void run(Runs& r, const std::vector<Task>& tasks);

  Config config_;
  TaskMakerMap taskMakers_;
  std::unique_ptr<Scheduler> daemon_;
  std::shared_ptr<Runs> jobWG_ = std::make_shared<Runs>();
};

}  // namespace util::cron
