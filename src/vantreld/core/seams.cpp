/*
 * Supplies the factories Start uses for the scheduler and web front end; replacing or emptying one
 * in Options changes that part.
 */
#include "vantreld/core/seams.h"

#include "vantreld/jobs/scheduler.h"
#include "vantreld/web/webui.h"

namespace vantreld {

Seams DefaultSeams() {
  Seams s;
  s.newScheduler = [](AppContext& app, const util::cron::Config& jobs) { return jobs::newScheduler(app, jobs); };
  s.newWebFrontEnd = [](AppContext& app) { return newWebFrontEnd(app); };
  return s;
}

}  // namespace vantreld
