// The session cookie "vnsk" and the login checks in front of the pages and
// the browser API.
#include "util/log.h"
#include "util/web/cookie.h"
#include "vantreld/web/webui.h"

namespace vantreld {

using util::web::Handler;
using util::web::Request;
using util::web::Response;

namespace {

// Sent with every "vnsk" cookie, set or cleared: the cookie goes only with
// requests from our own site (not with another site's form posts or
// scripted requests), and only over https when the site is served so.
util::web::Cookie baseCookie(bool secure) {
  util::web::Cookie c;
  c.Name = kCookieName;
  c.Path = "/";
  c.HttpOnly = true;
  c.Secure = secure;
  c.SameSite = "Lax";
  return c;
}

}  // namespace

std::string getRawCookie(const Request& r) {
  auto c = util::web::GetCookie(r, kCookieName);
  return c ? c->Value : std::string();
}

bool getCookie(const util::Crypter& c, const Request& r, cookieData& rec) {
  std::string raw = getRawCookie(r);
  if (raw.empty()) return false;
  if (auto err = c.DecryptGob(raw, "", rec); !err.ok()) {
    VLOG("getCookie: DecryptGob failed: {}", err);
    return false;
  }
  return true;
}

bool setCookie(const util::Crypter& c, Response& w, const cookieData& rec, bool secure) {
  auto text = c.EncryptGob(rec, "");
  if (!text) {
    VLOG("setCookie: EncryptGob failed: {}", text.error());
    return false;
  }
  auto cookie = baseCookie(secure);
  cookie.Value = std::move(*text);
  cookie.MaxAge = kCookieMaxAge;
  util::web::SetCookie(w, cookie);
  return true;
}

int64_t getUserIDFromContext(const util::web::Context& ctx) {
  const std::any* v = ctx.Value(kUserIDKey);
  if (!v) return 0;
  if (const int64_t* id = std::any_cast<int64_t>(v)) return *id;
  return 0;
}

void clearCookie(Response& w, bool secure) {
  auto cleared = baseCookie(secure);
  cleared.MaxAge = -1;  // "Max-Age=0": delete at once
  util::web::SetCookie(w, cleared);
}

int64_t checkUser(const pages::PageContext& c, const Request& r, cookieData& rec) {
  if (!getCookie(c.crypter, r, rec)) return -1;
  if (rec.Expiry < c.now()) return -1;
  if (!c.db) return -1;
  auto uid = c.db->SessionGet(rec.SessionID);
  if (!uid) return -1;
  return *uid;
}

int64_t webUI::checkUser(const Request& r, cookieData& rec) const { return vantreld::checkUser(page_, r, rec); }

void webUI::checkUserRedirect(Response& w, const Request& r, const Handler& h) const {
  cookieData rec;
  int64_t uid = checkUser(r, rec);
  if (uid < 1) {
    clearCookie(w, page_.secure());
    util::web::Redirect(w, page_.ext.Path + "login", 302);
    return;
  }
  rec.Expiry = page_.now() + kCookieMaxAge;
  if (!setCookie(page_.crypter, w, rec, page_.secure())) {
    pages::render500(page_, w, r);
    return;
  }
  r.ctx.Set(kUserIDKey, std::any(uid));
  h(r, w);
}

Handler webUI::needLogin(Handler h) {
  return [self = shared_from_this(), h = std::move(h)](const Request& r, Response& w) {
    self->checkUserRedirect(w, r, h);
  };
}

Handler webUI::checkLogin(Handler next) {
  return [self = shared_from_this(), next = std::move(next)](const Request& r, Response& w) {
    cookieData rec;
    int64_t uid = self->checkUser(r, rec);
    r.ctx.Set(kUserIDKey, std::any(uid));
    next(r, w);
  };
}

}  // namespace vantreld
