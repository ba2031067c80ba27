// Lock-information files: the lock-waiter table of a stored report.
#pragma once

#include <cstdint>
#include <memory>

#include "statora/model.h"

namespace db {

// Starts the background task that writes the lock-information file of a
// report just stored for a server. The task shares ownership of the report
// and is not waited for.
void startLockInfoTask(std::shared_ptr<const statora::Model> report, int64_t serverID);

}  // namespace db
