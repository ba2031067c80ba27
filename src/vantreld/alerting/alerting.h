// The work that follows an accepted report, each run as a background task.
#pragma once

#include <memory>
#include <string>

#include "statora/model.h"

namespace db {
class MainDB;
}

namespace vantreld {

// Evaluates the server's alerting rules against the report, stores the new
// status and notifies when it changed.
// Not built yet: the alerting engine fills this in; until then it does nothing.
void doAlerting(std::shared_ptr<db::MainDB> db, std::string apiKey, std::string server,
                std::shared_ptr<const statora::Model> report);

// Compares the previous report (JSON text, empty for none) with the new one
// under the server's change-alert rules and notifies the changes.
// Not built yet: change alerting fills this in; until then it does nothing.
void doChangeAlerting(std::shared_ptr<db::MainDB> db, std::string apiKey, std::string server,
                      std::string prevJSON, std::shared_ptr<const statora::Model> report);

}  // namespace vantreld
