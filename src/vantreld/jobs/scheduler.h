// The daemon's scheduler: the configured jobs ([CronJob.<name>]) over the
// scheduled commands of maintenance.h, on the Cron wrapper.
//
// Thread safety: Start and Stop from the start-up's thread. Ownership: the
// tasks share the storage handle, the metrics storer and the mail templates
// of the application context by shared pointer and read its live
// configuration, so the context must outlive Stop.
#pragma once

#include <memory>

#include "util/cron/config.h"
#include "vantreld/core/seams.h"

namespace vantreld {

struct AppContext;

namespace jobs {

// A scheduler for jobs over app; start-up calls it once storage is ready.
std::unique_ptr<Scheduler> newScheduler(AppContext& app, const util::cron::Config& jobs);

}  // namespace jobs
}  // namespace vantreld
