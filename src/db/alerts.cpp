// Alerting settings, alert status and change-alert settings: each change is
// a read-modify-write of the server's JSON column in one transaction.
#include "db/alerts.h"

#include "db/maindb.h"
#include "util/log.h"

namespace db {

const util::ErrorKind ErrRuleNotFound{"rule not found"};

int64_t getProblemCount(const api::AlertStatus& st) {
  int64_t n = 0;
  for (const auto& list : st.RuleStatus)
    for (const auto& r : list)
      if (r.Status == 1) ++n;
  return n;
}

namespace {

using Text = std::optional<std::string>;

bool stored(const Text& t) { return t && !t->empty(); }

// Decodes a stored document into out; logs "<what>: <err>" on failure.
template <typename T>
util::Error decodeStored(const Text& text, T& out, std::string_view what) {
  if (!stored(text)) return {};
  if (util::Error err = util::json::Decode(*text, out)) {
    VLOG("{}: {}", what, err);
    return err;
  }
  return {};
}

// The server named by slug: its id, alerting settings and status.
util::Result<std::tuple<int64_t, Text, Text>> alertRow(const MainDQL& dql, Tx& tx, int64_t userID,
                                                       const std::string& slug) {
  return dql.queryRow<int64_t, Text, Text>(tx, Stmt::getAlertSettingsAndStatus, {userID, slug});
}

void setTargets(api::AlertSettings& s, const std::vector<std::string>& emails, const std::string& slack,
                const std::string& pagerduty, const std::string& victorops, const std::string& xmatters) {
  s.Emails = emails;
  s.Slack = slack;
  s.PagerDuty = pagerduty;
  s.VictorOps = victorops;
  s.XMatters = xmatters;
}

}  // namespace

util::Result<std::pair<std::optional<api::AlertSettings>, std::optional<api::AlertStatus>>> MainDB::GetAlertInfo(
    int64_t userID, const std::string& slug) {
  Text settingsText, statusText;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto row = alertRow(*dql_, tx, userID, slug);
    if (!row) return row.error();
    settingsText = std::get<1>(*row);
    statusText = std::get<2>(*row);
    return {};
  });
  if (err) return err;
  std::optional<api::AlertSettings> settings;
  std::optional<api::AlertStatus> status;
  if (stored(settingsText)) {
    settings.emplace();
    if (util::Error e = decodeStored(settingsText, *settings, "GetAlertInfo: settings: json")) return e;
  }
  if (stored(statusText)) {
    status.emplace();
    if (util::Error e = decodeStored(statusText, *status, "GetAlertInfo: status: json")) return e;
  }
  return std::make_pair(std::move(settings), std::move(status));
}

util::Result<std::pair<api::AlertSettings, api::AlertStatus>> MainDB::AddAlertingRule(int64_t userID,
                                                                                     const std::string& slug,
                                                                                     const api::AlertingRule& rule) {
  using Out = std::pair<api::AlertSettings, api::AlertStatus>;
  return inTx<Out>(*dal_, true, [&](Tx& tx) -> util::Result<Out> {
    auto row = alertRow(*dql_, tx, userID, slug);
    if (!row) return row.error();
    auto& [id, settingsText, statusText] = *row;
    Out out;
    auto& [settings, status] = out;
    if (util::Error e = decodeStored(settingsText, settings, "AddAlertingRule: settings: json unmarshal")) return e;
    if (util::Error e = decodeStored(statusText, status, "AddAlertingRule: status: json unmarshal")) return e;
    if (settings.Version == 0) settings.Version = 1;
    settings.Rules.push_back(rule);
    if (util::Error e = dql_->execOne(tx, Stmt::setAlertSettings, {id, util::json::Encode(settings)})) return e;
    return out;
  });
}

util::Error MainDB::UpdateNotificationSettings(int64_t userID, const std::string& slug,
                                               const std::vector<std::string>& emails, const std::string& slack,
                                               const std::string& pagerduty, const std::string& victorops,
                                               const std::string& xmatters) {
  return dal_->Update([&](Tx& tx) -> util::Error {
    auto row = alertRow(*dql_, tx, userID, slug);
    if (!row) return row.error();
    api::AlertSettings s;
    if (util::Error e = decodeStored(std::get<1>(*row), s, "UpdateNotificationSettings: json unmarshal")) return e;
    if (s.Version == 0) s.Version = 1;
    setTargets(s, emails, slack, pagerduty, victorops, xmatters);
    return dql_->execOne(tx, Stmt::setAlertSettings, {std::get<0>(*row), util::json::Encode(s)});
  });
}

util::Result<MainDB::AlertingInfo> MainDB::GetInfoForAlerting(const std::string& apikey, const std::string& server) {
  return inTx<AlertingInfo>(*dal_, false, [&](Tx& tx) -> util::Result<AlertingInfo> {
    auto user = dql_->queryRow<int64_t>(tx, Stmt::getUserFromAPIKey, {apikey});
    if (!user) return user.error();
    AlertingInfo info;
    info.UserID = std::get<0>(*user);
    auto row = alertRow(*dql_, tx, info.UserID, server);
    if (!row) return row.error();
    if (util::Error e =
            decodeStored(std::get<1>(*row), info.Settings, "GetInfoForAlerting: settings json unmarshal"))
      return e;
    if (util::Error e = decodeStored(std::get<2>(*row), info.Status, "GetInfoForAlerting: status json unmarshal"))
      return e;
    return info;
  });
}

util::Error MainDB::SetAlertStatus(int64_t userID, const std::string& slug, const api::AlertStatus& status) {
  const std::string text = util::json::Encode(status);
  return dal_->Update([&](Tx& tx) -> util::Error {
    return dql_->execOne(tx, Stmt::setAlertStatusBySlug, {userID, slug, text, getProblemCount(status)});
  });
}

util::Result<std::pair<api::AlertSettings, api::AlertStatus>> MainDB::DeleteAlertingRule(int64_t userID,
                                                                                        const std::string& slug,
                                                                                        int64_t index) {
  using Out = std::pair<api::AlertSettings, api::AlertStatus>;
  return inTx<Out>(*dal_, true, [&](Tx& tx) -> util::Result<Out> {
    auto row = alertRow(*dql_, tx, userID, slug);
    if (!row) return row.error();
    auto& [id, settingsText, statusText] = *row;
    Out out;
    auto& [settings, status] = out;
    if (util::Error e = decodeStored(settingsText, settings, "DeleteAlertingRule: settings json unmarshal")) return e;
    if (index < 0 || index >= static_cast<int64_t>(settings.Rules.size())) return util::Error(ErrRuleNotFound);
    settings.Rules.erase(settings.Rules.begin() + index);
    if (util::Error e = decodeStored(statusText, status, "DeleteAlertingRule: status json unmarshal")) return e;
    if (index < static_cast<int64_t>(status.RuleStatus.size()))
      status.RuleStatus.erase(status.RuleStatus.begin() + index);
    if (util::Error e = dql_->execOne(tx, Stmt::setAlertSettings, {id, util::json::Encode(settings)})) return e;
    if (util::Error e =
            dql_->execOne(tx, Stmt::setAlertStatus, {id, util::json::Encode(status), getProblemCount(status)}))
      return e;
    return out;
  });
}

namespace {

// Read-modify-write of the change-alert settings of a server named by slug.
template <typename F>
util::Error updateCASettings(DAL& dal, const MainDQL& dql, int64_t userID, const std::string& slug,
                             std::string_view method, F&& change) {
  return dal.Update([&](Tx& tx) -> util::Error {
    auto row = dql.queryRow<int64_t, Text>(tx, Stmt::getChangeAlertSettings, {userID, slug});
    if (!row) return row.error();
    api::AlertSettings s;
    if (util::Error e = decodeStored(std::get<1>(*row), s, fmt::format("{}: json unmarshal", method))) return e;
    if (s.Version == 0) s.Version = 1;
    change(s);
    return dql.execOne(tx, Stmt::setChangeAlertSettings, {std::get<0>(*row), util::json::Encode(s)});
  });
}

}  // namespace

util::Error MainDB::UpdateCAAlertingRules(int64_t userID, const std::string& slug,
                                          const std::vector<api::AlertingRule>& rules) {
  return updateCASettings(*dal_, *dql_, userID, slug, "UpdateCAAlertingRules",
                          [&](api::AlertSettings& s) { s.Rules = rules; });
}

util::Error MainDB::UpdateCANotificationSettings(int64_t userID, const std::string& slug,
                                                 const std::vector<std::string>& emails, const std::string& slack,
                                                 const std::string& pagerduty, const std::string& victorops,
                                                 const std::string& xmatters) {
  return updateCASettings(*dal_, *dql_, userID, slug, "UpdateCANotificationSettings", [&](api::AlertSettings& s) {
    setTargets(s, emails, slack, pagerduty, victorops, xmatters);
  });
}

namespace {

util::Result<std::optional<api::AlertSettings>> decodeCASettings(const Text& text, std::string_view what) {
  std::optional<api::AlertSettings> out;
  if (!stored(text)) return out;
  out.emplace();
  if (util::Error e = decodeStored(text, *out, what)) return e;
  return out;
}

}  // namespace

util::Result<std::optional<api::AlertSettings>> MainDB::GetChangeAlertSettings(int64_t userID,
                                                                               const std::string& slug) {
  auto text = inTx<Text>(*dal_, false, [&](Tx& tx) -> util::Result<Text> {
    auto row = dql_->queryRow<int64_t, Text>(tx, Stmt::getChangeAlertSettings, {userID, slug});
    if (!row) return row.error();
    return std::get<1>(*row);
  });
  if (!text) return text.error();
  return decodeCASettings(*text, "GetChangeAlertSettings: settings: json");
}

util::Result<std::optional<api::AlertSettings>> MainDB::GetChangeAlertSettingsForAPIKey(const std::string& apikey,
                                                                                        const std::string& server) {
  auto text = inTx<Text>(*dal_, false, [&](Tx& tx) -> util::Result<Text> {
    auto row = dql_->queryRow<Text>(tx, Stmt::getChangeAlertSettingsForAPIKey, {apikey, server});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
  if (!text) return text.error();
  return decodeCASettings(*text, "GetChangeAlertSettingsForAPIKey: settings: json");
}

}  // namespace db
