// Quick views: one report kept for 24 hours under a random slug.
#include <chrono>

#include "db/quick.h"
#include "util/log.h"
#include "util/slug.h"

namespace db {

namespace {
// Must stay above the Stmt definitions: globals of one source file are initialised in order, and
// each calls stmts.add.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt quickInsert = stmts.add(
    {"quickInsert", F::Exec, "INSERT INTO quick (data, slug, valid_until, code) VALUES ($1, $2, $3, $4)",
     L::Pairs, {M("data"), {"slug"}, {"validUntil"}, M("code")}});
// Expiry is tested here, so an expired row not yet reaped is already not found.
Stmt quickGet = stmts.add(
    {"quickGet", F::QueryRow, "SELECT data, valid_until FROM quick WHERE valid_until >= now() AND slug=$1",
     L::Pairs, {{"slug"}}});
Stmt quickDelete = stmts.add(
    {"quickDelete", F::ExecOne, "DELETE FROM quick WHERE slug=$1 AND code=$2 AND valid_until >= now()",
     L::Pairs, {{"slug"}, M("code")}});
// The exact complement of the other two conditions: a row is either still readable or ready to
// reap, never both.
Stmt quickReap = stmts.add({"quickReap", F::ExecCount, "DELETE FROM quick WHERE valid_until < now()", L::None, {}});
}  // namespace stmt

const StatementGroup& quickStatements() { return stmts; }

util::Result<QuickKeys> QuickDB::QuickInsert(const statora::Model* report) {
  if (report == nullptr) {
    VLOG("QuickInsert: no data");
    return util::Error("no data to insert");
  }
  std::string data = statora::Encode(*report);
  QuickKeys keys{util::MakeSlug(), util::MakeCode()};
  // The expiry comes from this host's clock, while the statements compare it with the database's
  // now().
  TimePoint validUntil = std::chrono::system_clock::now() + std::chrono::hours(24);
  util::Error err = dal_->Update([&](Tx& tx) {
    return dql_->exec(tx, stmt::quickInsert, {data, keys.Slug, validUntil, keys.Code});
  });
  // The keys were made before the transaction, so they are handed out only once the insert has
  // succeeded.
  if (!err.ok()) return err;
  return keys;
}

util::Result<QuickView> QuickDB::QuickGet(const std::string& slug) {
  auto row = inTx<std::tuple<std::string, TimePoint>>(
      *dal_, false, [&](Tx& tx) { return dql_->queryRow<std::string, TimePoint>(tx, stmt::quickGet, {slug}); });
  if (!row) return row.error();
  auto& [data, validUntil] = *row;
  QuickView qv;
  qv.ValidUntil = validUntil;
  // A stored report that can't be decoded gives the decoder's error, which callers can tell from
  // ErrNoRows.
  if (util::Error derr = statora::Decode(data, qv.Report); !derr.ok()) {
    VLOG("QuickGet: bad json: slug={}: {}", slug, derr);
    return derr;
  }
  return qv;
}

util::Result<bool> QuickDB::QuickDelete(const std::string& slug, const std::string& code) {
  util::Error err =
      dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::quickDelete, {slug, code}); });
  // The delete matches on slug, code and expiry together, so a wrong code, an expired slug and an
  // unknown one all end here and can't be told apart. Other failures are returned as errors below.
  if (err.is(ErrUnexpectedRowCount)) {
    VLOG("QuickDelete: bad code / expired slug / unknown slug: slug=[{}], code=[{}]", slug,
         util::log::mask(code));
    // The result is inverted: true means nothing was deleted, false that the view is gone.
    return true;
  }
  if (!err.ok()) return err;
  return false;
}

util::Result<int64_t> QuickDB::QuickReap() {
  return inTx<int64_t>(*dal_, true, [&](Tx& tx) { return dql_->execRowsAffected(tx, stmt::quickReap, {}); });
}

}  // namespace db
