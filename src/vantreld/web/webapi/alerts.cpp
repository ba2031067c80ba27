/*
 * Passes each request's fields to storage together with the caller's id and turns the outcome into
 * a status code. A caller without a login is refused before storage is touched. The two operations
 * on single rules also return the pair that storage hands back from the same call as the change,
 * so no second read is needed.
 */
#include "vantreld/web/webapi/alerts.h"

#include "util/log.h"

namespace vantreld::webapi {

using namespace api;

std::pair<WRespAddAlertingRule, int> AddAlertingRule(const ApiContext& c, const util::web::Request& r,
                                                     WReqAddAlertingRule req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return {WRespAddAlertingRule{}, 403};
  auto res = c.db->AddAlertingRule(uid, req.Server, req.Rule);
  if (!res.ok()) return {WRespAddAlertingRule{}, 500};
  VLOG("added alerting rule for user={} server={}", uid, req.Server);
  return {WRespAddAlertingRule{std::move(res->first), std::move(res->second)}, 200};
}

std::pair<WRespAddAlertingRule, int> DeleteAlertingRule(const ApiContext& c, const util::web::Request& r,
                                                        WReqDeleteAlertingRule req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return {WRespAddAlertingRule{}, 403};
  auto res = c.db->DeleteAlertingRule(uid, req.Server, req.Index);
  // Only ErrRuleNotFound is put down to the request and answers 400; other storage errors answer
  // 500. The record is empty in both cases.
  if (!res.ok()) return {WRespAddAlertingRule{}, res.error().is(db::ErrRuleNotFound) ? 400 : 500};
  return {WRespAddAlertingRule{std::move(res->first), std::move(res->second)}, 200};
}

int UpdateNotificationSettings(const ApiContext& c, const util::web::Request& r, WReqUpdateNotificationSettings req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return 403;
  if (!c.db->UpdateNotificationSettings(uid, req.Server, req.Emails, req.Slack, req.PagerDuty, req.VictorOps,
                                       req.XMatters)
          .ok())
    return 500;
  return 200;
}

int UpdateCAAlertingRules(const ApiContext& c, const util::web::Request& r, WReqUpdateCAAlertingRules req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return 403;
  if (!c.db->UpdateCAAlertingRules(uid, req.Server, req.Rules).ok()) return 500;
  VLOG("updated change alerting rules for user={} server={}", uid, req.Server);
  return 200;
}

// Takes the same request type as UpdateNotificationSettings; only the storage call tells the two
// sets of targets apart. A field added to the request has to be passed on in both.
int UpdateCANotificationSettings(const ApiContext& c, const util::web::Request& r, WReqUpdateNotificationSettings req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return 403;
  if (!c.db->UpdateCANotificationSettings(uid, req.Server, req.Emails, req.Slack, req.PagerDuty, req.VictorOps,
                                         req.XMatters)
          .ok())
    return 500;
  return 200;
}

}  // namespace vantreld::webapi
