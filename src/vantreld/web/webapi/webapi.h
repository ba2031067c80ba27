// The browser API ("/web/v1/"): webAPI implements api::WebV1 by handing each
// operation to a free function over the API context, one file per group:
//   alerts.h   alerting rules and notification targets
//   sharing.h  server sharing and invitations
//   account.h  password, account and server deletion, verification mail,
//              quick-view deletion
//   series.h   chart series, statement history and top-k tables
// webAPI is safe across threads: it holds nothing but the context, which is
// read-only but for the quick-view deletion attempts (a limiter of its own
// lock). The context shares storage with the rest of the daemon; ext,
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
#include "vantreld/web/mail.h"
#include "vantreld/web/webapi/attempts.h"

namespace vantreld::webapi {

struct ApiContext {
  ApiContext(std::shared_ptr<db::MainDB> d, const AppContext& g)
      : db(std::move(d)), ext(g.ext), config(g.config), mailTemplates(g.mailTemplates) {}

  std::shared_ptr<db::MainDB> db;  // storage
  const ExtURLs& ext;              // external URL values, for mail links
  const LiveConfig& config;        // the live settings (SMTP)
  const std::shared_ptr<const util::TemplateDir>& mailTemplates;
  // Deletion attempts per quick-view slug: 10 within the view's 24 hours.
  std::shared_ptr<AttemptLimiter> quickDeletes = std::make_shared<AttemptLimiter>(10, 24 * 3600, 100000);
};

// The bcrypt cost of new passwords.
inline constexpr int kPasswordCost = 15;

// The caller's user id from the login check: 1 or more for a user, below 1
// without a valid session.
int64_t callerID(const util::web::Request& r);
// The client's address for logs and events.
std::string clientIP(const util::web::Request& r);
// 200 when the caller's account is of type 1 (signed up); else 403 ("<what>
// not allowed for account type N" logged), or 500 when storage fails.
int requireTypeOne(const ApiContext& c, int64_t uid, std::string_view what);
// The mail template executed with d.
util::Result<std::string> renderMail(const ApiContext& c, std::string_view name, const util::TemplateData& d);
// Sends an HTML mail with the SMTP settings of this moment; cc may be empty.
using web::sendMail;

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
