// The browser API: alerting rules and notification targets of a server.
// Operations over the API context (webapi.h):
//   AddAlertingRule               "/web/v1/addalertingrule"
//   DeleteAlertingRule            "/web/v1/deletealertingrule"
//   UpdateNotificationSettings    "/web/v1/updatenotificationsettings"
//   UpdateCAAlertingRules         "/web/v1/updatecaalertingrules"
//   UpdateCANotificationSettings  "/web/v1/updatecanotificationsettings"
// Each answers its status code (and record); no login answers 403.
#pragma once

#include "vantreld/web/webapi/webapi.h"

namespace vantreld::webapi {

std::pair<api::WRespAddAlertingRule, int> AddAlertingRule(const ApiContext& c, const util::web::Request& r,
                                                          api::WReqAddAlertingRule req);
std::pair<api::WRespAddAlertingRule, int> DeleteAlertingRule(const ApiContext& c, const util::web::Request& r,
                                                             api::WReqDeleteAlertingRule req);
int UpdateNotificationSettings(const ApiContext& c, const util::web::Request& r,
                               api::WReqUpdateNotificationSettings req);
int UpdateCAAlertingRules(const ApiContext& c, const util::web::Request& r, api::WReqUpdateCAAlertingRules req);
int UpdateCANotificationSettings(const ApiContext& c, const util::web::Request& r,
                                 api::WReqUpdateNotificationSettings req);

}  // namespace vantreld::webapi
