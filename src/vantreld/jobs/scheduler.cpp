/*
 * Builds the daemon's scheduler: a task environment is filled from the application context, turned
 * into task makers and given, with the configured jobs, to a cron object that the returned
 * scheduler owns and forwards Start and Stop to.
 */
#include "vantreld/jobs/scheduler.h"

#include "util/cron/cron.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/jobs/maintenance.h"

namespace vantreld::jobs {

namespace {

class CronScheduler final : public Scheduler {
 public:
  explicit CronScheduler(std::unique_ptr<util::cron::Cron> c) : cron_(std::move(c)) {}
  util::Error Start() override { return cron_->Start(); }
  void Stop() override { cron_->Stop(); }

 private:
  std::unique_ptr<util::cron::Cron> cron_;
};

}  // namespace

std::unique_ptr<Scheduler> newScheduler(AppContext& app, const util::cron::Config& jobs) {
  auto env = std::make_shared<TaskEnv>();
  env->db = app.db;
  env->storer = app.storer;
  env->monday.extURL = app.ext.Full;
  env->monday.templates = app.mailTemplates;
  env->monday.storer = app.storer;
  // Only a pointer is captured, so a settings call gives the SMTP values in force at that moment,
  // not those of start-up.
  const LiveConfig* live = &app.config;
  env->monday.settings = [live] {
    return live->With([](const util::Config& c) { return MondaySettings{c.SMTP, c.MondayMailTestTo}; });
  };
  return std::make_unique<CronScheduler>(util::cron::Cron::New(jobs, taskMakers(std::move(env))));
}

}  // namespace vantreld::jobs
