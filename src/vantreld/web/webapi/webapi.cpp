/*
 * Connects the webAPI class to the free functions that do the work, and holds the helpers these
 * share. A request reaches a webAPI method, which adds the context ctx_ and moves the request
 * record on to the function of the same name in namespace webapi. That function finds the caller
 * with callerID, and where needed checks the account with requireTypeOne and builds its mail with
 * renderMail. Status codes pass back through webAPI unchanged.
 */
#include "vantreld/web/webapi/webapi.h"

#include "api/codes/accounts.h"
#include "util/log.h"
#include "util/mail.h"
#include "util/web/json.h"
#include "vantreld/web/webapi/account.h"
#include "vantreld/web/webapi/alerts.h"
#include "vantreld/web/webapi/series.h"
#include "vantreld/web/webapi/sharing.h"
#include "vantreld/web/webui.h"

namespace vantreld::webapi {

int64_t callerID(const util::web::Request& r) { return getUserIDFromContext(r.ctx); }

std::string clientIP(const util::web::Request& r) { return util::web::GetRealIP(r); }

// Callers return a status other than 200 as it stands, so a storage failure stops the operation
// just as a wrong account type does. It expects a uid of 1 or more, which is why callers test the
// login first.
int requireTypeOne(const ApiContext& c, int64_t uid, std::string_view what) {
  auto type = c.db->UserGetAccountType(uid);
  if (!type.ok()) {
    VLOG("error while getting user account type userid={}: {}", uid, type.error());
    return 500;
  }
  if (*type != api::account::SignedUp) {
    VLOG("{} not allowed for account type {}", what, *type);
    return 403;
  }
  return 200;
}

util::Result<std::string> renderMail(const ApiContext& c, std::string_view name, const util::TemplateData& d) {
  // The context refers to the application's pointer and does not copy it, so it is tested on each
  // call. The sharing operations answer the error with 500.
  if (!c.mailTemplates) return util::Error("no mail templates");
  return c.mailTemplates->Execute(name, d);
}

}  // namespace vantreld::webapi

namespace vantreld {

using namespace api;

// Building the context also creates its limiter of quick-view deletions. Two webAPI objects would
// count attempts separately, so one object has to serve all requests.
std::shared_ptr<webAPI> newWebAPI(std::shared_ptr<db::MainDB> db, const AppContext& g) {
  return std::make_shared<webAPI>(webapi::ApiContext(std::move(db), g));
}

// The webapi:: qualifier is needed here and in the methods below: without it the name would find
// the member function itself and not the free one.
std::pair<WRespAddAlertingRule, int> webAPI::AddAlertingRule(const Request& r, WReqAddAlertingRule q) {
  return webapi::AddAlertingRule(ctx_, r, std::move(q));
}
std::pair<WRespAddAlertingRule, int> webAPI::DeleteAlertingRule(const Request& r, WReqDeleteAlertingRule q) {
  return webapi::DeleteAlertingRule(ctx_, r, std::move(q));
}
int webAPI::DeleteQuick(const Request& r, WReqDeleteQuick q) { return webapi::DeleteQuick(ctx_, r, std::move(q)); }
int webAPI::DeleteServer(const Request& r, WReqDeleteServer q) { return webapi::DeleteServer(ctx_, r, std::move(q)); }
int webAPI::DeleteUser(const Request& r, WReqDeleteUser q) { return webapi::DeleteUser(ctx_, r, std::move(q)); }
std::pair<WRespGetSharingInfo, int> webAPI::GetSharingInfo(const Request& r, WReqGetSharingInfo q) {
  return webapi::GetSharingInfo(ctx_, r, std::move(q));
}
std::pair<WRespQueryTS, int> webAPI::QueryTS(const Request& r, WReqQueryTS q) {
  return webapi::QueryTS(ctx_, r, std::move(q));
}
int webAPI::ResendInvite(const Request& r, WReqResendInvite q) { return webapi::ResendInvite(ctx_, r, std::move(q)); }
int webAPI::ResendVerificationEmail(const Request& r) { return webapi::ResendVerificationEmail(ctx_, r); }
std::pair<WRespShareServer, int> webAPI::ShareServer(const Request& r, WReqShareServer q) {
  return webapi::ShareServer(ctx_, r, std::move(q));
}
std::pair<WRespTimeRangeStmts, int> webAPI::TimeRangeStmts(const Request& r, WReqTimeRangeStmts q) {
  return webapi::TimeRangeStmts(ctx_, r, std::move(q));
}
std::pair<WRespTopK, int> webAPI::TopK(const Request& r, WReqTopK q) { return webapi::TopK(ctx_, r, std::move(q)); }
int webAPI::UnshareServer(const Request& r, WReqUnshareServer q) {
  return webapi::UnshareServer(ctx_, r, std::move(q));
}
int webAPI::UpdateCAAlertingRules(const Request& r, WReqUpdateCAAlertingRules q) {
  return webapi::UpdateCAAlertingRules(ctx_, r, std::move(q));
}
// Shares its request type with UpdateNotificationSettings, so forwarding to the wrong one of the
// two would still compile.
int webAPI::UpdateCANotificationSettings(const Request& r, WReqUpdateNotificationSettings q) {
  return webapi::UpdateCANotificationSettings(ctx_, r, std::move(q));
}
int webAPI::UpdateNotificationSettings(const Request& r, WReqUpdateNotificationSettings q) {
  return webapi::UpdateNotificationSettings(ctx_, r, std::move(q));
}
int webAPI::UpdatePassword(const Request& r, WReqUpdatePassword q) {
  return webapi::UpdatePassword(ctx_, r, std::move(q));
}

}  // namespace vantreld
