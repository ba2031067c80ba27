/*
 * Accepts agent reports and quick-view uploads, stores them and leaves the follow-up work to
 * background tasks. A report passes the rate limiter, then goes into the database, whose answer is
 * handed to change alerting together with the new report. The status is settled by the limiter and
 * the insert, so nothing a task does can change it.
 */
#include "vantreld/intake/restapi.h"

#include "db/maindb.h"
#include "util/web/json.h"
#include "vantreld/alerting/alerting.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/core/tasks.h"

namespace vantreld {

restAPI::restAPI(std::shared_ptr<db::MainDB> db, std::string extURL, std::shared_ptr<const AlertEnv> alerts,
                 Clock clock)
    : db_(std::move(db)), extURL_(std::move(extURL)), alerts_(std::move(alerts)), clock_(std::move(clock)) {}

// The limiter records the second before the insert, so a report that then ends in 400 or 500 still
// holds back the next one.
int restAPI::Report(api::ReqReport req) {
  // API keys have a fixed length, so key and server name need no separator.
  if (!rlim_.Allow(req.APIKey + req.Server, clock_())) return 429;

  // One immutable copy is shared by the insert and both tasks.
  auto report = std::make_shared<const statora::Model>(std::move(req.Data));
  auto prev = db_->InsertReport(req.APIKey, req.Server, report);
  if (!prev) return prev.error().is(db::ErrNoRows) ? 400 : 500;

  // The tasks own what they use: they may outlive the request and shutdown.
  goTask("alerting", [env = alerts_, db = db_, key = req.APIKey, server = req.Server, report] {
    doAlerting(*env, db, key, server, report);
  });
  goTask("change alerts", [env = alerts_, db = db_, key = std::move(req.APIKey), server = std::move(req.Server),
          prev = std::move(*prev), report] { doChangeAlerting(*env, db, key, server, prev, report); });
  return 200;
}

std::pair<api::RespQuick, int> restAPI::Quick(const util::web::Request& r, api::ReqQuick req) {
  std::string ip = util::web::GetRealIP(r);
  auto keys = db_->QuickInsert(&req.Data);
  std::pair<api::RespQuick, int> out{{}, 500};
  // Stays empty when the insert fails; the event is recorded all the same.
  std::string slug;
  if (keys) {
    slug = keys->Slug;
    out = {{extURL_ + "quick/" + keys->Slug, keys->Code}, 200};
  }
  goTask("quickadd event", [db = db_, ip = std::move(ip), slug = std::move(slug)] {
    db->ReportEvent("quickadd", db::EventInfo{{"ip", ip}, {"slug", slug}});
  });
  return out;
}

std::shared_ptr<restAPI> newRestAPI(std::shared_ptr<db::MainDB> db, const AppContext& app) {
  return std::make_shared<restAPI>(std::move(db), app.ext.Full, makeAlertEnv(app));
}

}  // namespace vantreld
