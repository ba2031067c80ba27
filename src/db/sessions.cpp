// Login sessions: create, delete, look up and prune rows of sessions.
#include <fmt/format.h>

#include "db/maindb.h"

namespace db {

util::Error MainDB::SessionCreate(const std::string& sessionID, int64_t userID) {
  return dal_->Update([&](Tx& tx) { return dql_->exec(tx, Stmt::sessionCreate, {sessionID, userID}); });
}

util::Error MainDB::SessionDelete(const std::string& sessionID) {
  return dal_->Update([&](Tx& tx) { return dql_->exec(tx, Stmt::sessionDelete, {sessionID}); });
}

util::Result<int64_t> MainDB::SessionGet(const std::string& sessionID) {
  return inTx<int64_t>(*dal_, false, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, Stmt::sessionGet, {sessionID});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
}

util::Result<int64_t> MainDB::SessionPrune(int days) {
  std::string interval = fmt::format("{} day", days);
  return inTx<int64_t>(*dal_, true,
                       [&](Tx& tx) { return dql_->execRowsAffected(tx, Stmt::sessionPrune, {interval}); });
}

}  // namespace db
