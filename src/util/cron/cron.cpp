/*
 * Turns the configured job table into scheduled jobs and runs them. Start passes each entry
 * through schedule and makeJob, which resolve its command lines to tasks before anything is due,
 * and hands the resulting Job to the Scheduler. A due job ends up in the static run, which counts
 * itself in the shared Runs and reads the shutdown flag before each task. Stop uses the same count
 * and flag to wait for the runs.
 */
#include "util/cron/cron.h"

#include "util/log.h"
#include "util/strings.h"

namespace util::cron {

namespace {

// Splits on white space alone; quotes mean nothing, so 'x "a b"' gives three words. A blank line
// gives none, which makeJob rejects.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string_view s = util::trimSpace(line);
  while (!s.empty()) {
    size_t e = s.find_first_of(" \t\n\r\v\f");
    out.emplace_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s = util::trimSpace(s.substr(e));
  }
  return out;
}

}  // namespace

std::unique_ptr<Cron> Cron::New(Config config, TaskMakerMap makers) {
  return std::make_unique<Cron>(std::move(config), std::move(makers));
}

Cron::Cron(Config config, TaskMakerMap makers) : config_(std::move(config)), taskMakers_(std::move(makers)) {}

Cron::~Cron() {
  if (daemon_) daemon_->Stop();
}

util::Error Cron::Start() {
  daemon_ = std::make_unique<Scheduler>();
  int count = 0;
  for (const auto& [name, job] : config_)
    if (schedule(name, job)) ++count;
  // With no valid job the clock never starts, and Stop then finds it not running.
  if (count > 0) daemon_->Start();
  VLOG("(internal) cron started with {} jobs", count);
  return {};
}

void Cron::Stop() {
  if (daemon_) {
    // The flag goes up before the clock stops: a run launched meanwhile, even one not yet counted
    // when the wait below ends, finds it set and runs no task.
    jobWG_->shutdown.store(1);
    if (daemon_->running()) daemon_->Stop();
    std::unique_lock lk(jobWG_->mu);
    jobWG_->cv.wait(lk, [this] { return jobWG_->count == 0; });
  }
  VLOG("(internal) cron shutdown");
}

bool Cron::schedule(const std::string& name, const JobConfig& job) {
  auto j = makeJob(name, job);
  if (!j.ok()) {
    VLOG("warning: ignoring bad cron job '{}': {}", name, j.error());
    return false;
  }
  if (auto e = daemon_->Add(job.Spec, std::move(*j)); !e.ok()) {
    VLOG("warning: failed to add cron job '{}': {}", name, e);
    return false;
  }
  return true;
}

util::Result<Job> Cron::makeJob(const std::string& name, const JobConfig& job) {
  if (auto s = Parse(job.Spec); !s.ok()) return s.error();
  if (job.Commands.empty()) return util::Error("no commands specified");
  std::vector<Task> tasks;
  for (const auto& line : job.Commands) {
    auto w = words(line);
    if (w.empty()) return util::Error("invalid command syntax");
    auto maker = taskMakers_.find(w[0]);
    if (maker == taskMakers_.end()) return util::errorf("unknown command '{}'", w[0]);
    auto t = maker->second(name, w);
    if (!t.ok()) return t.error();
    tasks.push_back(std::move(*t));
  }
  // Holds the shared Runs and not this, so a run that outlives the Cron still has a valid count
  // and flag.
  return Job([runs = jobWG_, tasks = std::move(tasks)] { run(*runs, tasks); });
}

void Cron::runJob(const std::vector<Task>& tasks) { run(*jobWG_, tasks); }

int Cron::running() const {
  std::lock_guard lk(jobWG_->mu);
  return jobWG_->count;
}

void Cron::run(Runs& r, const std::vector<Task>& tasks) {
  {
    std::lock_guard lk(r.mu);
    ++r.count;
  }
  // Uncounted also when a task throws.
  struct Done {
    Runs& r;
    ~Done() {
      std::lock_guard lk(r.mu);
      --r.count;
      r.cv.notify_all();
    }
  } done{r};
  // What escapes a task ends the run: the later tasks are skipped.
  runCatching([&] {
    for (const auto& t : tasks) {
      if (r.shutdown.load() != 0) return;
      t();
    }
  });
}

}  // namespace util::cron
