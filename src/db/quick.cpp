// Quick views: one report kept for 24 hours under a random slug.
#include <chrono>

#include "db/maindb.h"
#include "util/log.h"
#include "util/slug.h"

namespace db {

util::Result<QuickKeys> MainDB::QuickInsert(const statora::Model* report) {
  if (report == nullptr) {
    VLOG("QuickInsert: no data");
    return util::Error("no data to insert");
  }
  std::string data = statora::Encode(*report);
  QuickKeys keys{util::MakeSlug(), util::MakeCode()};
  TimePoint validUntil = std::chrono::system_clock::now() + std::chrono::hours(24);
  util::Error err = dal_->Update([&](Tx& tx) {
    return dql_->exec(tx, Stmt::quickInsert, {data, keys.Slug, validUntil, keys.Code});
  });
  if (err) return err;
  return keys;
}

util::Result<QuickView> MainDB::QuickGet(const std::string& slug) {
  auto row = inTx<std::tuple<std::string, TimePoint>>(
      *dal_, false, [&](Tx& tx) { return dql_->queryRow<std::string, TimePoint>(tx, Stmt::quickGet, {slug}); });
  if (!row) return row.error();
  auto& [data, validUntil] = *row;
  QuickView qv;
  qv.ValidUntil = validUntil;
  if (util::Error derr = statora::Decode(data, qv.Report)) {
    VLOG("QuickGet: bad json: slug={}: {}", slug, derr);
    return derr;
  }
  return qv;
}

util::Result<bool> MainDB::QuickDelete(const std::string& slug, const std::string& code) {
  util::Error err =
      dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::quickDelete, {slug, code}); });
  if (err.is(ErrUnexpectedRowCount)) {
    VLOG("QuickDelete: bad code / expired slug / unknown slug: slug=[{}], code=[{}]", slug,
         util::log::mask(code));
    return true;
  }
  if (err) return err;
  return false;
}

util::Result<int64_t> MainDB::QuickReap() {
  return inTx<int64_t>(*dal_, true, [&](Tx& tx) { return dql_->execRowsAffected(tx, Stmt::quickReap, {}); });
}

}  // namespace db
