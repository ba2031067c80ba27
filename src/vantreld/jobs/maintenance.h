// The daemon's scheduled commands: database upkeep ("vacuum", "analyze"),
// pruning ("quickview.reap", "timeseries.prune", "sessions.prune",
// "eventlog.prune") and the weekly mail ("mondaymails"). Each maker checks
// its command line when the job is scheduled and gives the task that does
// the work when the job runs.
//
// Thread safety: tasks run on the scheduler's run threads, beside requests,
// other jobs and other runs of their own job; they share only the storage
// facade and the metrics storer. Ownership: every task holds the
// environment by shared pointer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/cron/cron.h"
#include "util/metrics/point.h"
#include "util/result.h"
#include "vantreld/jobs/monday.h"

namespace db {
class MainDB;
}

namespace vantreld::jobs {

// What the tasks work with.
struct TaskEnv {
  std::shared_ptr<db::MainDB> db;
  util::metrics::StorerPtr storer;  // nullptr: metrics off
  MondayEnv monday;
};
using TaskEnvPtr = std::shared_ptr<const TaskEnv>;

using util::cron::Task;
using Words = std::vector<std::string>;

// The command words with their makers, over env.
util::cron::TaskMakerMap taskMakers(TaskEnvPtr env);

util::Result<Task> makeTaskVacuum(const TaskEnvPtr& env, const std::string& job, const Words& words);
util::Result<Task> makeTaskAnalyze(const TaskEnvPtr& env, const std::string& job, const Words& words);
util::Result<Task> makeTaskQuickViewReap(const TaskEnvPtr& env, const std::string& job, const Words& words);
util::Result<Task> makeTaskTimeseriesPrune(const TaskEnvPtr& env, const std::string& job, const Words& words);
// "sessions.prune DAYS" and "eventlog.prune DAYS": DAYS an integer above 0.
util::Result<Task> makeTaskSessionsPrune(const TaskEnvPtr& env, const std::string& job, const Words& words);
util::Result<Task> makeTaskEventLogPrune(const TaskEnvPtr& env, const std::string& job, const Words& words);
// "mondaymails FROM TO [test]": FROM < TO <= 0, days relative to the run.
util::Result<Task> makeTaskMondayMails(const TaskEnvPtr& env, const std::string& job, const Words& words);

void taskVacuum(const TaskEnv& env, const std::string& job);
void taskAnalyze(const TaskEnv& env, const std::string& job);
void taskQuickViewReap(const TaskEnv& env, const std::string& job);
void taskTimeseriesPrune(const TaskEnv& env, const std::string& job);
void taskSessionsPrune(const TaskEnv& env, const std::string& job, int days);
void taskEventLogPrune(const TaskEnv& env, const std::string& job, int days);
void taskMondayMails(const TaskEnv& env, const std::string& job, int from, int to, bool test);

}  // namespace vantreld::jobs
