#include "vantreld/web/webapi/alerts.h"

namespace vantreld::webapi {

using namespace api;

std::pair<WRespAddAlertingRule, int> AddAlertingRule(const ApiContext& c, const util::web::Request& r,
                                                     WReqAddAlertingRule req) {
  if (callerID(r) < 1) return {WRespAddAlertingRule{}, 403};
  return {WRespAddAlertingRule{}, notBuiltYet("AddAlertingRule")};
}

std::pair<WRespAddAlertingRule, int> DeleteAlertingRule(const ApiContext& c, const util::web::Request& r,
                                                        WReqDeleteAlertingRule req) {
  if (callerID(r) < 1) return {WRespAddAlertingRule{}, 403};
  return {WRespAddAlertingRule{}, notBuiltYet("DeleteAlertingRule")};
}

int UpdateNotificationSettings(const ApiContext& c, const util::web::Request& r, WReqUpdateNotificationSettings req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("UpdateNotificationSettings");
}

int UpdateCAAlertingRules(const ApiContext& c, const util::web::Request& r, WReqUpdateCAAlertingRules req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("UpdateCAAlertingRules");
}

int UpdateCANotificationSettings(const ApiContext& c, const util::web::Request& r, WReqUpdateNotificationSettings req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("UpdateCANotificationSettings");
}

}  // namespace vantreld::webapi
