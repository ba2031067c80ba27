#include "vantreld/seams.h"

namespace vantreld {

// Neither the scheduler nor the web front end exists yet: both factories
// give nothing, so start-up and shutdown pass over them.
Seams DefaultSeams() {
  Seams s;
  s.newScheduler = [](const util::cron::Config&) { return std::unique_ptr<Scheduler>(); };
  s.newWebFrontEnd = [] { return std::unique_ptr<WebFrontEnd>(); };
  return s;
}

}  // namespace vantreld
