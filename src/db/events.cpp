// The event log with its notification channel, the site configuration and
// the settings catalogue.
#include <fmt/format.h>

#include "db/events.h"
#include "util/log.h"

namespace db {

namespace {
// The definitions below add themselves to this group during static initialisation. It must stay
// above them, since objects in one source file are initialised from top to bottom.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt siteConfigGetAll = stmts.add(
    {"siteConfigGetAll", F::QueryRows, "SELECT key, value FROM site_config ORDER BY key ASC", L::None, {}});
// The upsert lets one statement serve both new and existing keys.
Stmt siteConfigSet = stmts.add(
    {"siteConfigSet", F::Exec,
     "INSERT INTO site_config (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET "
     "value=EXCLUDED.value",
     L::Pairs, {{"key"}, M("value")}});
Stmt getSettingsInfo = stmts.add(
    {"getSettingsInfo", F::QueryRows,
     "SELECT category, name, COALESCE(unit,''), COALESCE(short_desc,''), COALESCE(extra_desc,'') FROM  "
     "settings_info WHERE pgversion=$1 ORDER BY category, name",
     L::Pairs, {{"version"}}});
Stmt reportEvent = stmts.add(
    {"reportEvent", F::Exec, "INSERT INTO event_log (evtype, evdata) VALUES ($1, $2)", L::Pairs,
     {{"evtype"}, {"evdata"}}});
Stmt notifyEvent = stmts.add(
    {"notifyEvent", F::Exec, "SELECT pg_notify('eventlog_notif', $1)", L::Pairs, {{"evdata"}}});
Stmt eventLogPrune = stmts.add(
    {"eventLogPrune", F::ExecCount, "DELETE FROM event_log WHERE at < now() - $1::interval", L::Pairs,
     {{"duration"}}});
}  // namespace stmt

const StatementGroup& eventStatements() { return stmts; }

void EventDB::ReportEvent(std::string_view evtype, EventInfo* info) {
  EventInfo empty;
  // A null argument is replaced by a local map, so the type can be stored without a further check.
  if (info == nullptr) info = &empty;
  std::string type = evtype.empty() ? std::string("unspecified") : std::string(evtype);
  (*info)["type"] = type;
  // Encoding comes before the transaction: details that cannot be encoded leave neither a row nor
  // a notification.
  auto json = EncodeEventJSON(*info);
  if (!json) {
    VLOG("ReportEvent: failed to marshal json: {}", json.error());
    return;
  }
  // PostgreSQL delivers notifications at commit, so listeners hear of an event only when its row
  // is stored. If the notification fails, the insert is rolled back as well.
  util::Error err = dal_->Update([&](Tx& tx) {
    if (util::Error e = dql_->exec(tx, stmt::reportEvent, {type, *json}); !e.ok()) return e;
    return dql_->exec(tx, stmt::notifyEvent, {*json});
  });
  if (!err.ok()) VLOG("ReportEvent: {}", err);
}

// The named parameter's address selects the pointer overload, so this does not call itself. The
// added key goes into the caller's temporary.
void EventDB::ReportEvent(std::string_view evtype, EventInfo&& info) { ReportEvent(evtype, &info); }

util::Result<int64_t> EventDB::EventLogPrune(int64_t days) {
  // The interval travels as text and is cast in the statement: 30 becomes "30 day", which
  // PostgreSQL accepts without the plural. The result is the number of rows deleted.
  std::string interval = fmt::format("{} day", days);
  return inTx<int64_t>(*dal_, true,
                       [&](Tx& tx) { return dql_->execRowsAffected(tx, stmt::eventLogPrune, {interval}); });
}

util::Result<SiteConfig> EventDB::SiteConfigGetAll() {
  SiteConfig out;
  util::Error err = dal_->View([&](Tx& tx) {
    return dql_->queryRows<int64_t, Bytes>(tx, stmt::siteConfigGetAll, {}, [&](int64_t key, Bytes value) {
      out[key] = std::move(value.data);
      return true;
    });
  });
  if (!err.ok()) return err;
  return out;
}

util::Error EventDB::SiteConfigSet(int64_t key, std::string_view value) {
  return dal_->Update([&](Tx& tx) {
    // The value is wrapped as Bytes, the same type SiteConfigGetAll reads back, so it is handled
    // as binary data and not as text.
    return dql_->exec(tx, stmt::siteConfigSet, {key, Bytes{std::string(value)}});
  });
}

util::Result<std::vector<SettingsCategory>> EventDB::GetSettingsInfo(const std::string& version) {
  std::vector<SettingsCategory> out;
  util::Error err = dal_->View([&](Tx& tx) {
    return dql_->queryRows<std::string, std::string, std::string, std::string, std::string>(
        tx, stmt::getSettingsInfo, {version},
        [&](std::string category, std::string name, std::string unit, std::string desc1, std::string desc2) {
          // Comparing with just the last category is enough because the query sorts by category.
          // Rows of categories A, A, B give two groups; without that order a category could appear
          // twice. The name is moved only after the comparison.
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
  if (!err.ok()) return err;
  return out;
}

}  // namespace db
