// The web front end: one HTTP listener for the static assets, the HTML
// pages, the REST API under "/api/v1/" and the browser API under "/web/v1/",
// with compression, the origin check, the access log and the login checks of
// the session cookie "vnsk".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/restv1.h"
#include "api/webv1.h"
#include "db/maindb.h"
#include "util/crypter.h"
#include "util/result.h"
#include "util/web/http.h"
#include "util/web/middleware.h"
#include "util/web/renderer.h"
#include "util/web/router.h"
#include "util/web/server.h"
#include "vantreld/core/globals.h"
#include "vantreld/intake/ratelimit.h"
#include "vantreld/core/seams.h"

namespace vantreld {

inline constexpr const char* kCookieName = "vnsk";
inline constexpr int64_t kCookieMaxAge = 86400;
inline constexpr const char* kTemplateDir = "usr/share/vantrel/templates";
inline constexpr const char* kAssetMapFile = "usr/share/vantrel/assets.json";
inline constexpr const char* kAssetDir = "usr/share/vantrel/assets/";
inline constexpr const char* kAccessLogFile = "var/log/vantrel/access.log";

// The record inside the session cookie.
struct cookieData {
  std::string SessionID;  // the login session's slug
  int64_t Expiry = 0;     // Unix seconds until which the cookie counts

  static constexpr auto gob_fields() {
    return std::make_tuple(util::GobField{"SessionID", &cookieData::SessionID},
                           util::GobField{"Expiry", &cookieData::Expiry});
  }
};

// The key under which the login checks attach the user id to a request.
enum class webUICtxKey : int {};
inline constexpr webUICtxKey kUserIDKey{0};

// The value of the first cookie named "vnsk", or "".
std::string getRawCookie(const util::web::Request& r);
// True when the raw cookie is there and decrypts into rec; a decryption
// failure is logged.
bool getCookie(const util::Crypter& c, const util::web::Request& r, cookieData& rec);
// Encrypts rec into the cookie of the answer; false (logged) when
// encryption fails. secure adds the Secure attribute.
bool setCookie(const util::Crypter& c, util::web::Response& w, const cookieData& rec, bool secure);
// The user id attached by a login check: -1 or an id of 1 or more; 0 when
// the request passed through neither check.
int64_t getUserIDFromContext(const util::web::Context& ctx);

class webUI : public std::enable_shared_from_this<webUI> {
 public:
  explicit webUI(Globals& g = G());
  ~webUI();
  webUI(const webUI&) = delete;
  webUI& operator=(const webUI&) = delete;

  // Builds the cipher, renderer, routes and middleware and starts serving
  // on the configured address. Failures are logged and returned.
  util::Error Start(std::shared_ptr<db::MainDB> db, std::shared_ptr<api::RestV1> rest,
                    std::shared_ptr<api::WebV1> web);
  // Stops serving; requests in progress get 5 s. Logs "webui: stopped".
  void Stop();

  // The bound port once started (the configured one, or the one picked for port 0).
  int port() const;

  // Login checks.
  int64_t checkUser(const util::web::Request& r, cookieData& rec) const;
  void checkUserRedirect(util::web::Response& w, const util::web::Request& r, const util::web::Handler& h) const;
  util::web::Handler needLogin(util::web::Handler h);
  util::web::Handler checkLogin(util::web::Handler next);

  void handlePing(const util::web::Request& r, util::web::Response& w) const;
  void handleRoot(const util::web::Request& r, util::web::Response& w) const;
  // The stand-in of every page whose handler is not built yet.
  void notBuiltYet(const util::web::Request& r, util::web::Response& w) const;
  void render400(util::web::Response& w, const util::web::Request& r) const;
  void render500(util::web::Response& w, const util::web::Request& r) const;

  // The bcrypt hash of the dummy password, or "" while it is being made.
  std::string dummyHash() const;

  // For tests: a cipher and clock without Start.
  void setCrypter(util::Crypter c) { crypter_ = std::move(c); }
  void setDB(std::shared_ptr<db::MainDB> db) { db_ = std::move(db); }
  void setNow(Clock now) { now_ = std::move(now); }
  // For tests: the cost of the dummy hash (15 in service).
  void setDummyCost(int cost) { dummyCost_ = cost; }

 private:
  util::Error buildRoutes(util::web::Router& r, const std::shared_ptr<api::RestV1>& rest,
                          const std::shared_ptr<api::WebV1>& web);
  util::TemplateData commonPage(const std::string& title) const;
  bool cookieSecure() const;
  // Lets go of the server, the access log and the routes (which hold the
  // front end).
  void release();

  Globals& g_;
  std::unique_ptr<util::web::Renderer> renderer_;
  std::unique_ptr<util::web::Server> server_;
  util::Crypter crypter_;
  // Published once, whole, by the task that makes it.
  std::shared_ptr<std::atomic<std::shared_ptr<const std::string>>> dummyHash_ =
      std::make_shared<std::atomic<std::shared_ptr<const std::string>>>();
  std::shared_ptr<db::MainDB> db_;
  std::shared_ptr<util::web::AccessLog> accessLog_;
  std::shared_ptr<util::web::Router> router_;
  Clock now_;  // seconds of the Unix clock
  int dummyCost_ = 15;
};

// The browser API until its operations are built: the login test of each
// operation (403 without a user), then notBuiltYet (501).
class webAPI : public api::WebV1 {
 public:
  explicit webAPI(std::shared_ptr<db::MainDB> db) : db_(std::move(db)) {}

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

  // The status of an operation that is not built yet.
  static int notBuiltYet(std::string_view op);

 private:
  std::shared_ptr<db::MainDB> db_;
};

std::shared_ptr<webAPI> newWebAPI(std::shared_ptr<db::MainDB> db);

// The web front end as start-up runs it: a webUI with a webAPI over the
// storage handle.
std::unique_ptr<WebFrontEnd> newWebFrontEnd(Globals& g = G());

}  // namespace vantreld
