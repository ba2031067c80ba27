// restAPI: the agent REST API. Reports are rate limited per API key and
// server name and stored; quick-view uploads are stored for anyone.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api/restv1.h"
#include "vantreld/alerting/alerting.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/intake/ratelimit.h"

namespace db {
class MainDB;
}

namespace vantreld {

class restAPI : public api::RestV1 {
 public:
  // extURL: the full external URL (ending in "/"), the start of quick-view
  // links; alerts: what alerting and change alerting send with.
  restAPI(std::shared_ptr<db::MainDB> db, std::string extURL, std::shared_ptr<const AlertEnv> alerts,
          Clock clock = UnixNow);

  // 429 within 55 s of the last report that passed for the key and server;
  // 400 for an unknown API key; 500 for any other storage failure; 200
  // after storing, with alerting and change alerting started.
  int Report(api::ReqReport req) override;

  // The link and deletion code of the new quick view, 200; or an empty
  // answer, 500. Records "quickadd" in the background either way.
  std::pair<api::RespQuick, int> Quick(const util::web::Request& r, api::ReqQuick req) override;

 private:
  std::shared_ptr<db::MainDB> db_;
  std::string extURL_;
  std::shared_ptr<const AlertEnv> alerts_;
  Clock clock_;
  RateLimiter rlim_;
};

// A restAPI over db with the external URL and alerting environment of app
// (which must outlive it) and the system clock; its rate-limit map starts
// empty.
std::shared_ptr<restAPI> newRestAPI(std::shared_ptr<db::MainDB> db, const AppContext& app);

}  // namespace vantreld
