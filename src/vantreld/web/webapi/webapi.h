// The browser API ("/web/v1/"): webAPI implements api::WebV1 by handing each
// operation to a free function over the API context, one file per group:
//   alerts.h   alerting rules and notification targets
//   sharing.h  server sharing and invitations
//   account.h  password, account and server deletion, verification mail,
//              quick-view deletion
//   series.h   chart series, statement history and top-k tables
// Operations not built yet answer through notBuiltYet (501) after their
// login test.
//
// webAPI is safe across threads: it holds nothing but the context, which is
// read-only. The context shares storage with the rest of the daemon; ext,
// config and mailTemplates refer to the application's values, which outlive
// the front end.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/webv1.h"
#include "db/maindb.h"
#include "util/template_dir.h"
#include "vantreld/core/appcontext.h"

namespace vantreld::webapi {

struct ApiContext {
  ApiContext(std::shared_ptr<db::MainDB> d, const AppContext& g)
      : db(std::move(d)), ext(g.ext), config(g.config), mailTemplates(g.mailTemplates) {}

  std::shared_ptr<db::MainDB> db;  // storage
  const ExtURLs& ext;              // external URL values, for mail links
  const LiveConfig& config;        // the live settings (SMTP)
  const std::shared_ptr<const util::TemplateDir>& mailTemplates;
};

// The caller's user id from the login check: 1 or more for a user, below 1
// without a valid session.
int64_t callerID(const util::web::Request& r);
// The status of an operation that is not built yet; logs it.
int notBuiltYet(std::string_view op);

}  // namespace vantreld::webapi

namespace vantreld {

class webAPI : public api::WebV1 {
 public:
  explicit webAPI(webapi::ApiContext ctx) : ctx_(std::move(ctx)) {}

  std::pair<api::WRespAddAlertingRule, int> AddAlertingRule(const Request& r, api::WReqAddAlertingRule) override;
  std::pair<api::WRespAddAlertingRule, int> DeleteAlertingRule(const Request& r,
                                                               api::WReqDeleteAlertingRule) override;
  int DeleteQuick(const Request& r, api::WReqDeleteQuick) override;
  int DeleteServer(const Request& r, api::WReqDeleteServer) override;
  int DeleteUser(const Request& r, api::WReqDeleteUser) override;
  std::pair<api::WRespGetSharingInfo, int> GetSharingInfo(const Request& r, api::WReqGetSharingInfo) override;
  std::pair<api::WRespQueryTS, int> QueryTS(const Request& r, api::WReqQueryTS) override;
  int ResendInvite(const Request& r, api::WReqResendInvite) override;
  int ResendVerificationEmail(const Request& r) override;
  std::pair<api::WRespShareServer, int> ShareServer(const Request& r, api::WReqShareServer) override;
  std::pair<api::WRespTimeRangeStmts, int> TimeRangeStmts(const Request& r, api::WReqTimeRangeStmts) override;
  std::pair<api::WRespTopK, int> TopK(const Request& r, api::WReqTopK) override;
  int UnshareServer(const Request& r, api::WReqUnshareServer) override;
  int UpdateCAAlertingRules(const Request& r, api::WReqUpdateCAAlertingRules) override;
  int UpdateCANotificationSettings(const Request& r, api::WReqUpdateNotificationSettings) override;
  int UpdateNotificationSettings(const Request& r, api::WReqUpdateNotificationSettings) override;
  int UpdatePassword(const Request& r, api::WReqUpdatePassword) override;

 private:
  webapi::ApiContext ctx_;
};

// The browser API over storage and the application's values.
std::shared_ptr<webAPI> newWebAPI(std::shared_ptr<db::MainDB> db, const AppContext& g);

}  // namespace vantreld
