#include "db/lockinfo.h"

namespace db {

// Hook for the lock-information file writer, which is not part of the
// storage yet: nothing is written.
void startLockInfoTask(std::shared_ptr<const statora::Model> report, int64_t serverID) {
  (void)report;
  (void)serverID;
}

}  // namespace db
