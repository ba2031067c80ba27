// The browser API before its operations are built: each operation applies
// its login test and then answers through notBuiltYet.
#include "util/log.h"
#include "vantreld/web/webui.h"

namespace vantreld {

namespace {

// Ids below 1 mean no user: 0 when the context holds no id, -1 when checkLogin found no valid
// session.
bool loggedIn(const util::web::Request& r) { return getUserIDFromContext(r.ctx) >= 1; }

// For operations that return a body: the body is a default-constructed Resp either way, so only
// the status tells the cases apart. The login test comes first, so a caller without a login gets
// 403 and causes no "not built yet" log line.
template <typename Resp>
std::pair<Resp, int> answer(const util::web::Request& r, std::string_view op) {
  if (!loggedIn(r)) return {Resp{}, 403};
  return {Resp{}, webAPI::notBuiltYet(op)};
}

// The counterpart of answer for operations that return a bare status, with the same order of
// tests.
int status(const util::web::Request& r, std::string_view op) {
  if (!loggedIn(r)) return 403;
  return webAPI::notBuiltYet(op);
}

}  // namespace

// Logs the name of the operation and yields 501 (Not Implemented), the status that each operation
// here ends in once its login test has passed.
int webAPI::notBuiltYet(std::string_view op) {
  VLOG("webapi: {} is not built yet", op);
  return 501;
}

std::shared_ptr<webAPI> newWebAPI(std::shared_ptr<db::MainDB> db) { return std::make_shared<webAPI>(std::move(db)); }

using namespace api;

// The request body is left unnamed because nothing reads it yet; the same holds for the operations
// below.
std::pair<WRespAddAlertingRule, int> webAPI::AddAlertingRule(const Request& r, WReqAddAlertingRule) {
  return answer<WRespAddAlertingRule>(r, "AddAlertingRule");
}
// Shares its response type with AddAlertingRule.
std::pair<WRespAddAlertingRule, int> webAPI::DeleteAlertingRule(const Request& r, WReqDeleteAlertingRule) {
  return answer<WRespAddAlertingRule>(r, "DeleteAlertingRule");
}
// Open to anyone: the deletion code is the proof.
int webAPI::DeleteQuick(const Request&, WReqDeleteQuick) { return notBuiltYet("DeleteQuick"); }
int webAPI::DeleteServer(const Request& r, WReqDeleteServer) { return status(r, "DeleteServer"); }
int webAPI::DeleteUser(const Request& r, WReqDeleteUser) { return status(r, "DeleteUser"); }
std::pair<WRespGetSharingInfo, int> webAPI::GetSharingInfo(const Request& r, WReqGetSharingInfo) {
  return answer<WRespGetSharingInfo>(r, "GetSharingInfo");
}
std::pair<WRespQueryTS, int> webAPI::QueryTS(const Request& r, WReqQueryTS) {
  return answer<WRespQueryTS>(r, "QueryTS");
}
int webAPI::ResendInvite(const Request& r, WReqResendInvite) { return status(r, "ResendInvite"); }
int webAPI::ResendVerificationEmail(const Request& r) { return status(r, "ResendVerificationEmail"); }
std::pair<WRespShareServer, int> webAPI::ShareServer(const Request& r, WReqShareServer) {
  return answer<WRespShareServer>(r, "ShareServer");
}
std::pair<WRespTimeRangeStmts, int> webAPI::TimeRangeStmts(const Request& r, WReqTimeRangeStmts) {
  return answer<WRespTimeRangeStmts>(r, "TimeRangeStmts");
}
std::pair<WRespTopK, int> webAPI::TopK(const Request& r, WReqTopK) { return answer<WRespTopK>(r, "TopK"); }
int webAPI::UnshareServer(const Request& r, WReqUnshareServer) { return status(r, "UnshareServer"); }
int webAPI::UpdateCAAlertingRules(const Request& r, WReqUpdateCAAlertingRules) {
  return status(r, "UpdateCAAlertingRules");
}
// Takes the same request type as UpdateNotificationSettings; only the logged name differs.
int webAPI::UpdateCANotificationSettings(const Request& r, WReqUpdateNotificationSettings) {
  return status(r, "UpdateCANotificationSettings");
}
int webAPI::UpdateNotificationSettings(const Request& r, WReqUpdateNotificationSettings) {
  return status(r, "UpdateNotificationSettings");
}
int webAPI::UpdatePassword(const Request& r, WReqUpdatePassword) { return status(r, "UpdatePassword"); }

}  // namespace vantreld
