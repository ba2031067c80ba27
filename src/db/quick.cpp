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
  std::string data;
  TimePoint validUntil{};
  util::Error err = dal_->View([&](Tx& tx) {
    auto row = dql_->queryRow<std::string, TimePoint>(tx, Stmt::quickGet, {slug});
    if (!row) return row.error();
    std::tie(data, validUntil) = std::move(*row);
    return util::Error();
  });
  if (err) return err;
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
  int64_t n = 0;
  util::Error err = dal_->Update([&](Tx& tx) {
    auto r = dql_->execRowsAffected(tx, Stmt::quickReap, {});
    if (!r) return r.error();
    n = *r;
    return util::Error();
  });
  if (err) return err;
  return n;
}

}  // namespace db
