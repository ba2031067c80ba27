#include "vantreld/core/seams.h"

#include "vantreld/web/webui.h"

namespace vantreld {

// The scheduler does not exist yet: its factory gives nothing, so start-up
// and shutdown pass over it.
Seams DefaultSeams() {
  Seams s;
  s.newScheduler = [](const util::cron::Config&) { return std::unique_ptr<Scheduler>(); };
  s.newWebFrontEnd = [](AppContext& app) { return newWebFrontEnd(app); };
  return s;
}

}  // namespace vantreld
