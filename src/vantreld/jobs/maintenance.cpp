/*
 * Turns the words of a configured job into tasks and does the upkeep, pruning and mail work behind
 * them. taskMakers maps each command word to a maker, which returns a closure holding the
 * environment, the job name and any parsed arguments. Makers that take arguments check them first,
 * so a bad command line fails at scheduling and not during a run. A running closure calls its task
 * function, which goes through upkeep, prune or sendMondayMails. Tasks return nothing: failures
 * end in the log, and the next run starts afresh.
 */
#include "vantreld/jobs/maintenance.h"

#include <charconv>
#include <chrono>
#include <map>
#include <optional>

#include "db/maindb.h"
#include "db/pool.h"
#include "util/log.h"
#include "vantreld/alerting/alerting.h"

namespace vantreld::jobs {

namespace {

using Clock = std::chrono::steady_clock;

// A decimal integer with an optional sign, nothing else.
std::optional<int> parseInt(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts a leading minus but no plus, so the plus is taken off here.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text has to be used up: "30d" stops at the d and gives nullopt, as do an empty
  // string, a lone "+" and a number too large for int.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "VACUUM" or "ANALYZE" on the pool, outside any transaction.
void upkeep(const TaskEnv& env, const std::string& job, const char* word, const char* sql, const char* measurement) {
  VLOG("task: {}/{} starting", job, word);
  auto t0 = Clock::now();
  // A failure returns before the metric is stored, so the measurement holds the times of
  // successful runs alone.
  if (auto e = env.db->RawDB()->Exec(sql); !e.ok()) {
    VLOG("task: {} failed: {}", word, e);
    return;
  }
  auto took = Clock::now() - t0;
  VLOG("task: {} completed successfully in {}", word, fmtDuration(took));
  util::metrics::StoreOne(env.storer, measurement, "time_taken_sec", secondsOf(took));
}

// A prune that gives the rows it deleted; days, when given, is the age of
// the rows it deletes.
template <typename F>
void prune(const TaskEnv& env, const std::string& job, const char* word, const char* measurement,
           std::optional<int> days, F&& call) {
  VLOG("task: {}/{} starting", job, word);
  // The label for the result lines: "sessions.prune (30 days)" for 30 days, the bare word when no
  // age is given.
  const std::string what = days ? fmt::format("{} ({} days)", word, *days) : std::string(word);
  auto t0 = Clock::now();
  // call runs once, before prune returns, which is why the callers' lambdas may capture their
  // parameters by reference.
  util::Result<int64_t> n = call();
  if (!n.ok()) {
    VLOG("task: {} failed: {}", what, n.error());
    return;
  }
  auto took = Clock::now() - t0;
  VLOG("task: {} completed successfully in {}, deleted {} rows", what, fmtDuration(took), *n);
  std::map<std::string, util::metrics::FieldValue> fields{{"deleted_count", int64_t(*n)},
                                                         {"time_taken_sec", secondsOf(took)}};
  // The field is left out, not set to 0, for prunes without an age.
  if (days) fields["days"] = int64_t(*days);
  util::metrics::Store(env.storer, measurement, std::move(fields));
}

// The one argument of "sessions.prune" and "eventlog.prune".
util::Result<int> daysArg(const char* word, const Words& words) {
  // words[0] is the command word itself, so one argument means two words.
  if (words.size() != 2) return util::errorf("{} command needs 1 argument (no. of days)", word);
  auto d = parseInt(words[1]);
  // Zero and negative ages are refused here, before they can reach a delete; taskSessionsPrune and
  // taskEventLogPrune do not check again.
  if (!d || *d <= 0) return util::errorf("bad argument '{}' for {}", words[1], word);
  return *d;
}

}  // namespace

void taskVacuum(const TaskEnv& env, const std::string& job) { upkeep(env, job, "vacuum", "VACUUM", "task_vacuum"); }

void taskAnalyze(const TaskEnv& env, const std::string& job) {
  upkeep(env, job, "analyze", "ANALYZE", "task_analyze");
}

void taskQuickViewReap(const TaskEnv& env, const std::string& job) {
  prune(env, job, "quickview.reap", "task_quickview_reap", std::nullopt, [&] { return env.db->QuickReap(); });
}

void taskTimeseriesPrune(const TaskEnv& env, const std::string& job) {
  prune(env, job, "timeseries.prune", "task_timeseries_prune", std::nullopt, [&] { return env.db->PruneTimeseries(); });
}

void taskSessionsPrune(const TaskEnv& env, const std::string& job, int days) {
  // prune uses days for the log and the metric; the lambda is what passes it to the deletion.
  prune(env, job, "sessions.prune", "task_sessions_prune", days, [&] { return env.db->SessionPrune(days); });
}

void taskEventLogPrune(const TaskEnv& env, const std::string& job, int days) {
  prune(env, job, "eventlog.prune", "task_eventlog_prune", days, [&] { return env.db->EventLogPrune(days); });
}

void taskMondayMails(const TaskEnv& env, const std::string& job, int from, int to, bool test) {
  if (test) {
    VLOG("task: {}/mondaymails (test) {} {} starting", job, from, to);
  } else {
    VLOG("task: {}/mondaymails {} {} starting", job, from, to);
  }
  sendMondayMails(*env.db, env.monday, from, to, test);
  // sendMondayMails logs its own failures and returns nothing, so this line marks the end of the
  // run and not its success.
  VLOG("task: mondaymails completed");
}

// The words are unnamed because they are ignored: extra arguments after the command are not an
// error. The parameter is there to fit the common maker signature in taskMakers, and the same goes
// for the next three makers.
util::Result<Task> makeTaskVacuum(const TaskEnvPtr& env, const std::string& job, const Words&) {
  return Task([env, job] { taskVacuum(*env, job); });
}

util::Result<Task> makeTaskAnalyze(const TaskEnvPtr& env, const std::string& job, const Words&) {
  return Task([env, job] { taskAnalyze(*env, job); });
}

util::Result<Task> makeTaskQuickViewReap(const TaskEnvPtr& env, const std::string& job, const Words&) {
  return Task([env, job] { taskQuickViewReap(*env, job); });
}

util::Result<Task> makeTaskTimeseriesPrune(const TaskEnvPtr& env, const std::string& job, const Words&) {
  return Task([env, job] { taskTimeseriesPrune(*env, job); });
}

util::Result<Task> makeTaskSessionsPrune(const TaskEnvPtr& env, const std::string& job, const Words& words) {
  auto days = daysArg("sessions.prune", words);
  if (!days.ok()) return days.error();
  // The parsed number is captured by value, since the task can run long after words is gone.
  return Task([env, job, d = *days] { taskSessionsPrune(*env, job, d); });
}

util::Result<Task> makeTaskEventLogPrune(const TaskEnvPtr& env, const std::string& job, const Words& words) {
  auto days = daysArg("eventlog.prune", words);
  if (!days.ok()) return days.error();
  return Task([env, job, d = *days] { taskEventLogPrune(*env, job, d); });
}

util::Result<Task> makeTaskMondayMails(const TaskEnvPtr& env, const std::string& job, const Words& words) {
  if (words.size() < 3 || words.size() > 4) return util::Error("mondaymails command needs 2 or 3 arguments");
  auto from = parseInt(words[1]), to = parseInt(words[2]);
  // "-7 0" passes; "0 0" fails because the window is empty, and "-7 1" because it reaches past the
  // day of the run.
  if (!from || !to || *from > 0 || *to > 0 || *from >= *to) return util::Error("bad arguments for mondaymails");
  // After this check a fourth word can only be "test", so the word count alone sets the test flag
  // below.
  if (words.size() == 4 && words[3] != "test") return util::Error("mondaymails 3rd argument can only be 'test'");
  return Task([env, job, f = *from, t = *to, test = words.size() == 4] { taskMondayMails(*env, job, f, t, test); });
}

util::cron::TaskMakerMap taskMakers(TaskEnvPtr env) {
  using Maker = util::Result<Task> (*)(const TaskEnvPtr&, const std::string&, const Words&);
  static const std::pair<const char*, Maker> table[] = {
      {"vacuum", makeTaskVacuum},
      {"analyze", makeTaskAnalyze},
      {"quickview.reap", makeTaskQuickViewReap},
      {"timeseries.prune", makeTaskTimeseriesPrune},
      {"sessions.prune", makeTaskSessionsPrune},
      {"eventlog.prune", makeTaskEventLogPrune},
      {"mondaymails", makeTaskMondayMails},
  };
  util::cron::TaskMakerMap m;
  // Each entry copies the shared pointer and the maker's address, so the environment lives as long
  // as the map or a task made from it.
  for (const auto& [word, make] : table)
    m[word] = [env, make](const std::string& job, const Words& words) { return make(env, job, words); };
  return m;
}

}  // namespace vantreld::jobs
