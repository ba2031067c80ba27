// The event log with its notification channel, the site configuration and
// the settings catalogue.
#include <fmt/format.h>

#include "db/maindb.h"
#include "util/log.h"

namespace db {

void MainDB::ReportEvent(std::string_view evtype, EventInfo* info) {
  EventInfo empty;
  if (info == nullptr) info = &empty;
  std::string type = evtype.empty() ? std::string("unspecified") : std::string(evtype);
  (*info)["type"] = type;
  auto json = EncodeEventJSON(*info);
  if (!json) {
    VLOG("ReportEvent: failed to marshal json: {}", json.error());
    return;
  }
  util::Error err = dal_->Update([&](Tx& tx) {
    if (util::Error e = dql_->exec(tx, Stmt::reportEvent, {type, *json})) return e;
    return dql_->exec(tx, Stmt::notifyEvent, {*json});
  });
  if (err) VLOG("ReportEvent: {}", err);
}

void MainDB::ReportEvent(std::string_view evtype, EventInfo&& info) { ReportEvent(evtype, &info); }

util::Result<int64_t> MainDB::EventLogPrune(int64_t days) {
  std::string interval = fmt::format("{} day", days);
  return inTx<int64_t>(*dal_, true,
                       [&](Tx& tx) { return dql_->execRowsAffected(tx, Stmt::eventLogPrune, {interval}); });
}

util::Result<SiteConfig> MainDB::SiteConfigGetAll() {
  SiteConfig out;
  util::Error err = dal_->View([&](Tx& tx) {
    return dql_->queryRows<int64_t, Bytes>(tx, Stmt::siteConfigGetAll, {}, [&](int64_t key, Bytes value) {
      out[key] = std::move(value.data);
      return true;
    });
  });
  if (err) return err;
  return out;
}

util::Error MainDB::SiteConfigSet(int64_t key, std::string_view value) {
  return dal_->Update([&](Tx& tx) {
    return dql_->exec(tx, Stmt::siteConfigSet, {key, Bytes{std::string(value)}});
  });
}

util::Result<std::vector<SettingsCategory>> MainDB::GetSettingsInfo(const std::string& version) {
  std::vector<SettingsCategory> out;
  util::Error err = dal_->View([&](Tx& tx) {
    return dql_->queryRows<std::string, std::string, std::string, std::string, std::string>(
        tx, Stmt::getSettingsInfo, {version},
        [&](std::string category, std::string name, std::string unit, std::string desc1, std::string desc2) {
          if (out.empty() || out.back().Name != category) out.push_back(SettingsCategory{std::move(category), {}});
          SettingsEntry e;
          e.Name = std::move(name);
          e.Unit = std::move(unit);
          e.Desc1 = std::move(desc1);
          e.Desc2 = std::move(desc2);
          out.back().Entries.push_back(std::move(e));
          return true;
        });
  });
  if (err) return err;
  return out;
}

}  // namespace db
