/*
 * Builds the storage facade and runs its life cycle: the DAL starts first, then the statements are
 * prepared on its pool, and shutdown goes in reverse.
 */
#include "db/maindb.h"

#include "db/schema.h"
#include "util/log.h"

namespace db {

MainDB::MainDB(std::string dsn, util::metrics::StorerPtr ms) {
  dal_ = NewDAL(std::move(dsn), MainDBSchema(), MainDBFullSchema());
  // Without a pool until Init replaces it; statements run before then fail as not prepared.
  dql_ = std::make_unique<MainDQL>(nullptr);
  ms_ = std::move(ms);
  lockInfoDir_ = std::string(kLockInfoDir);
}

MainDB::~MainDB() = default;

std::shared_ptr<MainDB> NewMainDB(std::string dsn, util::metrics::StorerPtr ms) {
  return std::make_shared<MainDB>(std::move(dsn), std::move(ms));
}

util::Error MainDB::Init() {
  if (util::Error err = dal_->Init(); !err.ok()) {
    VLOG("MainDB init failed because DAL init failed");
    return err;
  }
  dql_ = std::make_unique<MainDQL>(dal_->DB());
  if (util::Error err = dql_->Init(); !err.ok()) {
    VLOG("MainDB init failed because DQL init failed");
    // The DAL is already up here, so a failed Init must close it again.
    dal_->Fini();
    return err;
  }
  VLOG("MainDB inited");
  return {};
}

void MainDB::Fini() {
  dql_->Fini();
  dal_->Fini();
}

}  // namespace db
