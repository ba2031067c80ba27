// The web front end: one HTTP listener for the static assets, the HTML
// pages, the REST API under "/api/v1/" and the browser API under "/web/v1/",
// with compression, the origin check, the access log and the login checks of
// the session cookie "vnsk". webUI keeps the listener, the middleware and
// the route table; the pages are free functions in web/pages/ over the page
// context that webUI owns, the browser API is web/webapi/.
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
#include "vantreld/core/appcontext.h"
#include "vantreld/intake/ratelimit.h"
#include "vantreld/core/seams.h"
#include "vantreld/web/pages/page.h"
#include "vantreld/web/pingfigures.h"
#include "vantreld/web/webapi/webapi.h"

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
// Deletes the cookie in the browser (empty value, Max-Age 0).
void clearCookie(util::web::Response& w, bool secure);
// The user id of the request's session: -1 without a cookie that decrypts,
// after its expiry, or without its session.
int64_t checkUser(const pages::PageContext& c, const util::web::Request& r, cookieData& rec);
// The user id attached by a login check: -1 or an id of 1 or more; 0 when
// the request passed through neither check.
int64_t getUserIDFromContext(const util::web::Context& ctx);

class webUI : public std::enable_shared_from_this<webUI> {
 public:
  explicit webUI(AppContext& app);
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

  // The bcrypt hash of the dummy password, or "" while it is being made.
  std::string dummyHash() const { return page_.dummyHash(); }

  // For tests: a cipher and clock without Start.
  void setCrypter(util::Crypter c) { page_.crypter = std::move(c); }
  void setDB(std::shared_ptr<db::MainDB> db) { page_.db = std::move(db); }
  void setNow(Clock now) { page_.now = std::move(now); }
  // For tests: the cost of the dummy hash (15 in service).
  void setDummyCost(int cost) { dummyCost_ = cost; }

 private:
  util::Error buildRoutes(util::web::Router& r, const std::shared_ptr<api::RestV1>& rest,
                          const std::shared_ptr<api::WebV1>& web);
  // A route's handler: the page handler over this front end's page context.
  util::web::Handler page(pages::PageHandler fn);
  // Lets go of the server, the access log and the routes (which hold the
  // front end).
  void release();

  AppContext& g_;
  // What the page handlers read; filled by Start, read-only while serving.
  pages::PageContext page_;
  std::unique_ptr<util::web::Server> server_;
  std::shared_ptr<util::web::AccessLog> accessLog_;
  std::shared_ptr<util::web::Router> router_;
  int dummyCost_ = 15;
  // The figures of "/ping", read at most once a second.
  mutable PingFigures pingFigures_;
};

// The web front end as start-up runs it: a webUI with a webAPI over the
// storage handle.
std::unique_ptr<WebFrontEnd> newWebFrontEnd(AppContext& app);

}  // namespace vantreld
