// Alerting settings, alert status and change-alert settings: each change is
// a read-modify-write of the server's JSON column in one transaction.
#include "db/alerts.h"

#include "db/maindb.h"
#include "db/sharing.h"
#include "util/log.h"

namespace db {

namespace {
// Defined ahead of the statements because their initialisers call stmts.add, and objects in one
// source file are constructed in the order they are defined. Moving it below them would have add
// run on a group that is not yet constructed.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt getUserFromAPIKey = stmts.add(
    {"getUserFromAPIKey", F::QueryRow, "SELECT id FROM users WHERE apikey=$1 LIMIT 1", L::Pairs,
     {M("apikey")}});
// The id comes back with the two texts so that a later write in the same transaction can go by id,
// without resolving the slug a second time.
Stmt getAlertSettingsAndStatus = stmts.add(
    {"getAlertSettingsAndStatus", F::QueryRow,
     "SELECT id, alert_settings, alert_status FROM servers WHERE id=" VANTREL_SQL_SERVER_ID_FOR_SLUG("$1", "$2"),
     L::Pairs, {{"userID"}, {"name"}}});
Stmt setAlertSettings = stmts.add(
    {"setAlertSettings", F::ExecOne, "UPDATE servers SET alert_settings=$2 WHERE id=$1", L::Pairs,
     {{"serverID"}, M("settings")}});
// The problem count is a column of its own derived from the status. Writing both in one UPDATE
// keeps them in step, so code that changes alert_status has to set problems as well.
Stmt setAlertStatus = stmts.add(
    {"setAlertStatus", F::ExecOne, "UPDATE servers SET alert_status=$2, problems=$3 WHERE id=$1", L::Pairs,
     {{"serverID"}, {"status"}, {"problems"}}});
// Resolves the slug inside the UPDATE, for a caller that replaces the whole status and so needs no
// read first.
Stmt setAlertStatusBySlug = stmts.add(
    {"setAlertStatusBySlug", F::ExecOne,
     "UPDATE servers SET alert_status=$3, problems=$4 WHERE id=" VANTREL_SQL_SERVER_ID_FOR_SLUG("$1", "$2"),
     L::Pairs, {{"userID"}, {"serverSlug"}, {"status"}, {"problems"}}});
// Serves both the plain read, which drops the id, and updateCASettings, which writes back by it.
Stmt getChangeAlertSettings = stmts.add(
    {"getChangeAlertSettings", F::QueryRow,
     "SELECT id, chalert_settings FROM servers WHERE id=" VANTREL_SQL_SERVER_ID_FOR_SLUG("$1", "$2"), L::Pairs,
     {{"userID"}, {"name"}}});
Stmt setChangeAlertSettings = stmts.add(
    {"setChangeAlertSettings", F::ExecOne, "UPDATE servers SET chalert_settings=$2 WHERE id=$1", L::Pairs,
     {{"serverID"}, M("settings")}});
// Compares the server's own name among the servers of the key's user, where the other lookups go
// through the slug expression. No id is selected, as nothing is written after this read.
Stmt getChangeAlertSettingsForAPIKey = stmts.add(
    {"getChangeAlertSettingsForAPIKey", F::QueryRow,
     "SELECT S.chalert_settings FROM servers S JOIN users U ON S.user_id = U.id WHERE U.apikey = $1 AND "
     "S.name = $2",
     L::Pairs, {M("apikey"), {"server"}}});
}  // namespace stmt

// The group has internal linkage, so this reference is how code outside this file reaches the
// statements.
const StatementGroup& alertStatements() { return stmts; }

const util::ErrorKind ErrRuleNotFound{"rule not found"};

namespace {

using Text = std::optional<std::string>;

// NULL and the empty string both count as nothing stored, so neither reaches the JSON decoder, for
// which empty text is not a document.
bool stored(const Text& t) { return t && !t->empty(); }

// Decodes a stored document into out; logs "<what>: <err>" on failure.
template <typename T>
util::Error decodeStored(const Text& text, T& out, std::string_view what) {
  // Leaves out as the caller made it: a default record passed in stays a default record, and that
  // is no error.
  if (!stored(text)) return {};
  if (util::Error err = util::json::Decode(*text, out); !err.ok()) {
    VLOG("{}: {}", what, err);
    // The error is handed on as well as logged, so a read-modify-write stops here and does not
    // overwrite text it could not decode.
    return err;
  }
  return {};
}

// The server named by slug: its id, alerting settings and status.
util::Result<std::tuple<int64_t, Text, Text>> alertRow(const MainDQL& dql, Tx& tx, int64_t userID,
                                                       const std::string& slug) {
  return dql.queryRow<int64_t, Text, Text>(tx, stmt::getAlertSettingsAndStatus, {userID, slug});
}

// Replaces every target, so an empty argument clears the one that was stored. Rules and Version
// are not touched, which lets both kinds of settings share this function.
void setTargets(api::AlertSettings& s, const std::vector<std::string>& emails, const std::string& slack,
                const std::string& pagerduty, const std::string& victorops, const std::string& xmatters) {
  s.Emails = emails;
  s.Slack = slack;
  s.PagerDuty = pagerduty;
  s.VictorOps = victorops;
  s.XMatters = xmatters;
}

}  // namespace

util::Result<std::pair<std::optional<api::AlertSettings>, std::optional<api::AlertStatus>>> AlertDB::GetAlertInfo(
    int64_t userID, const std::string& slug) {
  // The texts are copied out of the transaction and decoded after it has ended, so decoding does
  // not prolong it.
  Text settingsText, statusText;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto row = alertRow(*dql_, tx, userID, slug);
    if (!row) return row.error();
    settingsText = std::get<1>(*row);
    statusText = std::get<2>(*row);
    return {};
  });
  if (!err.ok()) return err;
  std::optional<api::AlertSettings> settings;
  std::optional<api::AlertStatus> status;
  // The optional is filled only when there is text. This lets the caller tell settings that were
  // never stored (nullopt) from stored ones that hold default values.
  if (stored(settingsText)) {
    settings.emplace();
    if (util::Error e = decodeStored(settingsText, *settings, "GetAlertInfo: settings: json"); !e.ok()) return e;
  }
  if (stored(statusText)) {
    status.emplace();
    if (util::Error e = decodeStored(statusText, *status, "GetAlertInfo: status: json"); !e.ok()) return e;
  }
  return std::make_pair(std::move(settings), std::move(status));
}

namespace {

using RulesAndStatus = std::pair<api::AlertSettings, api::AlertStatus>;

// Read-modify-write of the alerting rules and their status of a server named
// by slug: edit (settings, status -> error) changes both, then the settings
// and, when writeStatus, the status are stored; both are returned. Stored
// texts that do not decode are logged under method.
template <typename F>
util::Result<RulesAndStatus> editRules(DAL& dal, const MainDQL& dql, int64_t userID, const std::string& slug,
                                       std::string_view method, bool writeStatus, F&& edit) {
  // Reading, editing and writing share this one transaction. Each failing step returns at once, so
  // the later steps do not run.
  return inTx<RulesAndStatus>(dal, true, [&](Tx& tx) -> util::Result<RulesAndStatus> {
    auto row = alertRow(dql, tx, userID, slug);
    if (!row) return row.error();
    auto& [id, settingsText, statusText] = *row;
    // Starts as default records, which is what edit receives for a column with nothing stored.
    RulesAndStatus out;
    auto& [settings, status] = out;
    if (util::Error e = decodeStored(settingsText, settings, fmt::format("{}: settings: json unmarshal", method)); !e.ok())
      return e;
    if (util::Error e = decodeStored(statusText, status, fmt::format("{}: status: json unmarshal", method)); !e.ok())
      return e;
    // Runs before either write, so an edit that refuses, as with ErrRuleNotFound, leaves both
    // columns as they were.
    if (util::Error e = edit(settings, status); !e.ok()) return e;
    if (util::Error e = dql.execOne(tx, stmt::setAlertSettings, {id, util::json::Encode(settings)}); !e.ok()) return e;
    // Without writeStatus the status is still decoded and returned, but changes made to it by edit
    // would not be stored. With it, the problem count is worked out afresh from the edited status.
    if (writeStatus) {
      if (util::Error e = dql.execOne(tx, stmt::setAlertStatus, {id, util::json::Encode(status), api::breachCount(status)});
          !e.ok())
        return e;
    }
    return out;
  });
}

}  // namespace

util::Result<std::pair<api::AlertSettings, api::AlertStatus>> AlertDB::AddAlertingRule(int64_t userID,
                                                                                     const std::string& slug,
                                                                                     const api::AlertingRule& rule) {
  // The status need not be written: the new rule goes to the end, so the entries in RuleStatus
  // keep their indexes. Until a status is stored for the new rule, RuleStatus can be shorter than
  // Rules.
  return editRules(*dal_, *dql_, userID, slug, "AddAlertingRule", false,
                   [&](api::AlertSettings& settings, api::AlertStatus&) -> util::Error {
                     // Only 0 is replaced; any other stored version is kept.
                     if (settings.Version == 0) settings.Version = 1;
                     settings.Rules.push_back(rule);
                     return {};
                   });
}

util::Result<std::pair<api::AlertSettings, api::AlertStatus>> AlertDB::DeleteAlertingRule(int64_t userID,
                                                                                        const std::string& slug,
                                                                                        int64_t index) {
  return editRules(*dal_, *dql_, userID, slug, "DeleteAlertingRule", true,
                   [&](api::AlertSettings& settings, api::AlertStatus& status) -> util::Error {
                     // The index counts from 0: with three rules, 0 to 2 pass and -1 or 3 give
                     // ErrRuleNotFound. The size is cast to a signed type so that both sides
                     // compare as signed. The check must come first, as erasing outside the list
                     // is undefined behaviour.
                     if (index < 0 || index >= static_cast<int64_t>(settings.Rules.size()))
                       return util::Error(ErrRuleNotFound);
                     settings.Rules.erase(settings.Rules.begin() + index);
                     // RuleStatus runs parallel to Rules, so the same position is removed from
                     // both and later entries still match their rules. It may be shorter: with
                     // three rules and two status entries, deleting index 2 removes only the rule,
                     // while deleting index 0 moves rule 1 and its status to 0 together.
                     if (index < static_cast<int64_t>(status.RuleStatus.size()))
                       status.RuleStatus.erase(status.RuleStatus.begin() + index);
                     return {};
                   });
}

// The status text is fetched by alertRow but not decoded, so a status that does not decode does
// not block this change, as it would in editRules.
util::Error AlertDB::UpdateNotificationSettings(int64_t userID, const std::string& slug,
                                               const std::vector<std::string>& emails, const std::string& slack,
                                               const std::string& pagerduty, const std::string& victorops,
                                               const std::string& xmatters) {
  return dal_->Update([&](Tx& tx) -> util::Error {
    auto row = alertRow(*dql_, tx, userID, slug);
    if (!row) return row.error();
    // Filled from the stored document before the targets are set, so the rules are carried over
    // when the whole column is rewritten.
    api::AlertSettings s;
    if (util::Error e = decodeStored(std::get<1>(*row), s, "UpdateNotificationSettings: json unmarshal"); !e.ok()) return e;
    if (s.Version == 0) s.Version = 1;
    setTargets(s, emails, slack, pagerduty, victorops, xmatters);
    return dql_->execOne(tx, stmt::setAlertSettings, {std::get<0>(*row), util::json::Encode(s)});
  });
}

// Two steps in one read-only transaction: the key gives the user, then the server name is looked
// up as that user's slug. If the key lookup fails, its error is returned and the server is not
// looked up.
util::Result<AlertDB::AlertingInfo> AlertDB::GetInfoForAlerting(const std::string& apikey, const std::string& server) {
  return inTx<AlertingInfo>(*dal_, false, [&](Tx& tx) -> util::Result<AlertingInfo> {
    auto user = dql_->queryRow<int64_t>(tx, stmt::getUserFromAPIKey, {apikey});
    if (!user) return user.error();
    AlertingInfo info;
    info.UserID = std::get<0>(*user);
    auto row = alertRow(*dql_, tx, info.UserID, server);
    if (!row) return row.error();
    if (util::Error e =
            decodeStored(std::get<1>(*row), info.Settings, "GetInfoForAlerting: settings json unmarshal"); !e.ok())
      return e;
    if (util::Error e = decodeStored(std::get<2>(*row), info.Status, "GetInfoForAlerting: status json unmarshal"); !e.ok())
      return e;
    return info;
  });
}

// Replaces the whole status without reading the old one. It is encoded before the transaction
// starts, to keep that to a single statement.
util::Error AlertDB::SetAlertStatus(int64_t userID, const std::string& slug, const api::AlertStatus& status) {
  const std::string text = util::json::Encode(status);
  return dal_->Update([&](Tx& tx) -> util::Error {
    return dql_->execOne(tx, stmt::setAlertStatusBySlug, {userID, slug, text, api::breachCount(status)});
  });
}

namespace {

// Read-modify-write of the change-alert settings of a server named by slug.
template <typename F>
util::Error updateCASettings(DAL& dal, const MainDQL& dql, int64_t userID, const std::string& slug,
                             std::string_view method, F&& change) {
  // The counterpart of editRules for the separate chalert_settings column. There is no status to
  // keep in step, and change returns nothing, so it cannot refuse the write.
  return dal.Update([&](Tx& tx) -> util::Error {
    auto row = dql.queryRow<int64_t, Text>(tx, stmt::getChangeAlertSettings, {userID, slug});
    if (!row) return row.error();
    api::AlertSettings s;
    if (util::Error e = decodeStored(std::get<1>(*row), s, fmt::format("{}: json unmarshal", method)); !e.ok()) return e;
    if (s.Version == 0) s.Version = 1;
    // Comes after decoding, so change sees the stored record and whatever it leaves alone is
    // written back.
    change(s);
    return dql.execOne(tx, stmt::setChangeAlertSettings, {std::get<0>(*row), util::json::Encode(s)});
  });
}

}  // namespace

util::Error AlertDB::UpdateCAAlertingRules(int64_t userID, const std::string& slug,
                                          const std::vector<api::AlertingRule>& rules) {
  // An empty list removes the rules but still stores a document, so GetChangeAlertSettings then
  // gives a record and not nullopt.
  return updateCASettings(*dal_, *dql_, userID, slug, "UpdateCAAlertingRules",
                          [&](api::AlertSettings& s) { s.Rules = rules; });
}

util::Error AlertDB::UpdateCANotificationSettings(int64_t userID, const std::string& slug,
                                                 const std::vector<std::string>& emails, const std::string& slack,
                                                 const std::string& pagerduty, const std::string& victorops,
                                                 const std::string& xmatters) {
  // These targets live in chalert_settings; those set by UpdateNotificationSettings are in
  // alert_settings and do not change with them.
  return updateCASettings(*dal_, *dql_, userID, slug, "UpdateCANotificationSettings", [&](api::AlertSettings& s) {
    setTargets(s, emails, slack, pagerduty, victorops, xmatters);
  });
}

namespace {

// Has three outcomes: nullopt when nothing is stored, a record when the text decodes, and an error
// when it does not.
util::Result<std::optional<api::AlertSettings>> decodeCASettings(const Text& text, std::string_view what) {
  std::optional<api::AlertSettings> out;
  if (!stored(text)) return out;
  out.emplace();
  if (util::Error e = decodeStored(text, *out, what); !e.ok()) return e;
  return out;
}

}  // namespace

util::Result<std::optional<api::AlertSettings>> AlertDB::GetChangeAlertSettings(int64_t userID,
                                                                               const std::string& slug) {
  // The two layers mean different things: a failed Result is a failed lookup, while an empty Text
  // inside a good one is a server without stored settings.
  auto text = inTx<Text>(*dal_, false, [&](Tx& tx) -> util::Result<Text> {
    auto row = dql_->queryRow<int64_t, Text>(tx, stmt::getChangeAlertSettings, {userID, slug});
    if (!row) return row.error();
    return std::get<1>(*row);
  });
  if (!text) return text.error();
  return decodeCASettings(*text, "GetChangeAlertSettings: settings: json");
}

// The key and the server name are matched in one query, so an unknown key and an unknown name look
// the same to the caller: no row.
util::Result<std::optional<api::AlertSettings>> AlertDB::GetChangeAlertSettingsForAPIKey(const std::string& apikey,
                                                                                        const std::string& server) {
  auto text = inTx<Text>(*dal_, false, [&](Tx& tx) -> util::Result<Text> {
    auto row = dql_->queryRow<Text>(tx, stmt::getChangeAlertSettingsForAPIKey, {apikey, server});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
  if (!text) return text.error();
  return decodeCASettings(*text, "GetChangeAlertSettingsForAPIKey: settings: json");
}

}  // namespace db
