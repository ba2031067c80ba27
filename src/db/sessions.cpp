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
  int64_t userID = 0;
  util::Error err = dal_->View([&](Tx& tx) {
    auto row = dql_->queryRow<int64_t>(tx, Stmt::sessionGet, {sessionID});
    if (!row) return row.error();
    userID = std::get<0>(*row);
    return util::Error();
  });
  if (err) return err;
  return userID;
}

util::Result<int64_t> MainDB::SessionPrune(int days) {
  std::string interval = fmt::format("{} day", days);
  int64_t n = 0;
  util::Error err = dal_->Update([&](Tx& tx) {
    auto count = dql_->execRowsAffected(tx, Stmt::sessionPrune, {interval});
    if (!count) return count.error();
    n = *count;
    return util::Error();
  });
  if (err) return err;
  return n;
}

}  // namespace db
