// Login sessions: create, delete, look up and prune rows of sessions.
#include <fmt/format.h>

#include "db/sessions.h"

namespace db {

namespace {
// Must stay above the statements: objects of one source file are initialised in the order of their
// definition, and each add call below needs the group to exist.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt sessionCreate = stmts.add(
    {"sessionCreate", F::Exec, "INSERT INTO sessions (id, user_id) VALUES ($1, $2)", L::Pairs,
     {M("id"), {"userID"}}});
// F::Exec sets no demand on the row count, so ending the same session twice succeeds; with
// F::ExecOne the second call would fail.
Stmt sessionDelete = stmts.add({"sessionDelete", F::Exec, "DELETE FROM sessions WHERE id=$1", L::Pairs, {M("id")}});
Stmt sessionGet = stmts.add(
    {"sessionGet", F::QueryRow, "SELECT user_id FROM sessions WHERE id=$1", L::Pairs, {M("sessionID")}});
Stmt sessionPrune = stmts.add(
    {"sessionPrune", F::ExecCount, "DELETE FROM sessions WHERE created < now() - $1::interval", L::Pairs,
     {{"duration"}}});
}  // namespace stmt

const StatementGroup& sessionStatements() { return stmts; }

util::Error SessionDB::SessionCreate(const std::string& sessionID, int64_t userID) {
  return dal_->Update([&](Tx& tx) { return dql_->exec(tx, stmt::sessionCreate, {sessionID, userID}); });
}

util::Error SessionDB::SessionDelete(const std::string& sessionID) {
  return dal_->Update([&](Tx& tx) { return dql_->exec(tx, stmt::sessionDelete, {sessionID}); });
}

util::Result<int64_t> SessionDB::SessionGet(const std::string& sessionID) {
  return inTx<int64_t>(*dal_, false, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, stmt::sessionGet, {sessionID});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
}

util::Result<int64_t> SessionDB::SessionPrune(int days) {
  // The statement casts this text to an interval: 30 gives "30 day", and PostgreSQL takes the
  // singular unit with any count. 0 deletes what was created before this transaction began; a
  // negative number puts the limit in the future, so current sessions go too.
  std::string interval = fmt::format("{} day", days);
  return inTx<int64_t>(*dal_, true,
                       [&](Tx& tx) { return dql_->execRowsAffected(tx, stmt::sessionPrune, {interval}); });
}

}  // namespace db
