// The parts of the daemon that start-up starts and shutdown stops but that
// live elsewhere: the job scheduler and the web front end. A factory that
// gives nothing makes start-up skip that part.
#pragma once

#include <functional>
#include <memory>

#include "api/restv1.h"
#include "util/cron/config.h"
#include "util/result.h"

namespace db {
class MainDB;
}

namespace vantreld {

struct AppContext;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual util::Error Start() = 0;
  // Stops scheduling and waits for the runs under way.
  virtual void Stop() = 0;
};

class WebFrontEnd {
 public:
  virtual ~WebFrontEnd() = default;
  // Starts serving over the storage handle; the REST API under "/api/v1/"
  // goes to rest.
  virtual util::Error Start(std::shared_ptr<db::MainDB> db, std::shared_ptr<api::RestV1> rest) = 0;
  // Stops serving; open requests get a deadline.
  virtual void Stop() = 0;
};

struct Seams {
  // The scheduler for the configured jobs over the application context, or
  // nullptr for none.
  std::function<std::unique_ptr<Scheduler>(AppContext& app, const util::cron::Config& jobs)> newScheduler;
  // The web front end over the application context, or nullptr for none.
  std::function<std::unique_ptr<WebFrontEnd>(AppContext& app)> newWebFrontEnd;
};

// What the daemon runs with.
Seams DefaultSeams();

}  // namespace vantreld
