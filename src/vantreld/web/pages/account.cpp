/*
 * Turns the account forms into stored users, login sessions and mails. Sign-up, invitation and
 * login all end in startSession, which stores a session and makes its cookie, and then redirect to
 * the servers page. Passwords are checked for form before the slow bcrypt work starts.
 * hashPassword and startSession write the error page themselves, so a handler that gets nothing
 * back from them must simply return. A password reset spans several requests: the forgot form has
 * a background task store and mail a slug, and the reset page takes that slug for 24 hours.
 */
#include "vantreld/web/pages/account.h"

#include <chrono>
#include <optional>

#include "api/webv1.h"
#include "util/bcrypt.h"
#include "util/log.h"
#include "util/mail.h"
#include "util/mailaddr.h"
#include "util/mailchimp/mailchimp.h"
#include "util/slug.h"
#include "util/utf8.h"
#include "util/web/form.h"
#include "util/web/json.h"
#include "vantreld/core/tasks.h"
#include "vantreld/web/mail.h"
#include "vantreld/web/webui.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

namespace {

// The bcrypt cost is an exponent: 15 means 2^15 = 32768 rounds, and each step up doubles the time
// a sign-up, reset or login spends on its request thread.
constexpr int kBcryptCost = 15;
constexpr auto kResetValidity = std::chrono::hours(24);

bool isPost(const Request& r) { return r.method == "POST"; }

// For names, companies and addresses only; passwords are read with f.get directly, because spaces
// at their ends are part of the password.
std::string trimmed(const util::web::Form& f, std::string_view name) {
  return std::string(util::trimUnicodeSpace(f.get(name)));
}

bool validEmail(const std::string& email) { return util::ParseAddress(email).ok(); }
// The limit counts bytes, not characters: 21 letters "é" take 42 bytes in UTF-8 and are refused,
// while 40 plain ASCII letters pass.
bool validName(const std::string& name) { return !name.empty() && name.size() <= 40; }
bool validCompany(const std::string& company) { return !company.empty() && company.size() <= 50; }

// The common values without a title, for the pages that have none (an
// empty title is no title to the templates).
util::TemplateData commonNoTitle(const PageContext& c) { return commonPage(c, ""); }

// Without a renderer nothing is written, and a failed rendering is not reported to the caller.
void render(const PageContext& c, Response& w, std::string_view name, const util::TemplateData& d) {
  if (c.renderer) (void)c.renderer->Render(w, name, d);
}

// A new login session of uid with its cookie. Gives the session id, or
// nothing when the session cannot be stored (the 500 page is then
// written). cookieSet tells whether the cookie could be made.
std::optional<std::string> startSession(const PageContext& c, const Request& r, Response& w, int64_t uid,
                                        bool& cookieSet) {
  // The session is stored before the cookie is made, so no cookie goes out for a session that
  // storage does not know. The cookie carries an absolute expiry, now plus kCookieMaxAge. When
  // only the cookie fails, the id is still returned and the caller decides through cookieSet.
  std::string sid = util::MakeSlug();
  if (!c.db->SessionCreate(sid, uid).ok()) {
    render500(c, w, r);
    return std::nullopt;
  }
  cookieSet = setCookie(c.crypter, w, cookieData{sid, c.now() + kCookieMaxAge}, c.secure());
  return sid;
}

// The bcrypt hash of a new password; on failure logs it under the
// handler's name, writes the 500 page and gives nothing.
std::optional<std::string> hashPassword(const PageContext& c, const Request& r, Response& w, const std::string& pass,
                                        std::string_view handler) {
  // The salt is part of the bcrypt result, so this one string is all that has to be stored to
  // check the password later.
  auto hash = util::bcrypt::GenerateFromPassword(pass, kBcryptCost);
  if (!hash) {
    VLOG("{}: bcrypt.GenerateFromPassword failed: {}", handler, hash.error());
    render500(c, w, r);
    return std::nullopt;
  }
  return std::move(*hash);
}

// Browsers follow a 302 after a form post with a GET, so reloading the servers page does not send
// the form again. ext.Path has to end in a slash.
void redirectServers(const PageContext& c, Response& w) { util::web::Redirect(w, c.ext.Path + "servers", 302); }

struct SignupForm {
  std::string email, name, company, pass;
  bool valid = false;
};

// The fields are filled even when the form is bad, so a caller must look at valid before using
// them.
SignupForm validateSignupForm(const Request& r) {
  auto f = util::web::ParseForm(r);
  SignupForm s{trimmed(f, "email"), trimmed(f, "name"), trimmed(f, "company"), f.get("pass")};
  s.valid = validEmail(s.email) && validName(s.name) && validCompany(s.company) && api::checkPass(s.pass);
  return s;
}

// An account that could not be made: "emailexists.html" when the address
// has one, else the 500 page.
void renderAddFailure(const PageContext& c, const Request& r, Response& w, const util::Error& err) {
  if (err.is(db::ErrEmailExists)) {
    render(c, w, "emailexists.html", commonPage(c, "Vantrel - Email Exists"));
  } else {
    render500(c, w, r);
  }
}

// The reset mail of a forgot request, run as a background task.
void sendResetMail(std::shared_ptr<db::MainDB> db, const LiveConfig& config,
                   std::shared_ptr<const util::TemplateDir> templates, ExtURLs ext, bool showCrisp,
                   const std::string& email) {
  // The new slug is stored before the mail is built, so a link that reaches the user is already
  // known to storage.
  std::string slug = util::MakeSlug();
  auto found = db->UserUpdateResetSlug(email, slug);
  if (!found) {
    VLOG("aborting reset email send because of db error: {}", found.error());
    return;
  }
  // Two levels of result: an error means storage failed, while a false value means that no account
  // has this address. The latter is only logged and recorded, as the visitor has had the answer
  // page already.
  if (!*found) {
    VLOG("unknown email for reset: [{}]", email);
    db->ReportEvent("user.reset.bademail", db::EventInfo{{"email", email}});
    return;
  }
  VLOG("reset requested for email [{}]", email);
  util::TemplateData d;
  d.set("Email", email);
  d.set("Link", ext.Full + "reset/" + slug);
  d.set("ExtURLFull", ext.Full);
  d.set("ExtURLPath", ext.Path);
  d.set("ShowCrisp", showCrisp);
  // Missing templates are turned into an error result, so they share the failure branch of a
  // rendering that went wrong.
  util::Result<std::string> body = templates ? templates->Execute("reset.html", d)
                                             : util::Result<std::string>(util::Error("no mail templates"));
  if (!body) {
    VLOG("failed to render template for sending reset email: {}", body.error());
    return;
  }
  if (util::Error err = web::sendMail(config, email, "", "Vantrel Reset Password", *body); !err.ok()) {
    VLOG("failed to send reset password email for [{}]: {}", email, err);
    return;
  }
  VLOG("reset mail with link sent to [{}]", email);
}

// Both reads are done before any header or page value is set, so a storage failure leads to the
// 500 page alone. The updated flag only tells the template that a change has just been saved.
void renderProfile(const PageContext& c, Response& w, const Request& r, int64_t uid, bool updated) {
  auto p = c.db->UserGetProfile(uid);
  if (!p) {
    render500(c, w, r);
    return;
  }
  auto count = c.db->GetServerCount(uid);
  if (!count) {
    render500(c, w, r);
    return;
  }
  // The page shows the API key, so neither the browser nor a proxy may keep a copy.
  w.headers.set("Cache-Control", "no-store");
  util::TemplateData d = commonPage(c, "Vantrel - User Profile");
  d.set("Email", p->Email);
  d.set("Name", p->Name);
  d.set("Company", p->Company);
  d.set("APIKey", p->APIKey);
  d.set("Updated", updated);
  d.set("WeeklyUpdate", p->WeeklyUpdate);
  d.set("EmailVerified", p->EmailVerifiedAt.has_value());
  d.set("ServerCount", std::to_string(*count));
  d.set("AccountType", std::to_string(p->AccountType));
  render(c, w, "profile.html", d);
}

// The oldest request time that still counts. With the clock at 1000000 seconds the limit is
// 1000000 - 86400 = 913600. It uses the context's clock, as the cookie expiry does.
db::TimePoint resetNotBefore(const PageContext& c) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(c.now())) - kResetValidity;
}

}  // namespace

void addToMailChimp(const LiveConfig& config, const std::string& email) {
  // Read when the task runs, so the list in force at that moment is the one used.
  std::string listID = config.With([](const util::Config& cfg) { return cfg.MailChimp.ListID; });
  if (listID.empty()) return;
  if (util::Error err = util::mailchimp::ListMemberAddPut(email, listID); !err.ok()) {
    VLOG("failed to add email {} to mailchimp: {}", email, err);
    return;
  }
  VLOG("added email {} to mailchimp list", email);
}

// The order matters: the account must exist before its session can be stored, and the mailing list
// comes last because it must not delay or spoil the answer.
void handleSignup(const PageContext& c, const Request& r, Response& w) {
  if (!isPost(r)) {
    render(c, w, "signup.html", commonPage(c, "Vantrel - Signup"));
    return;
  }
  SignupForm f = validateSignupForm(r);
  if (!f.valid) {
    render400(c, w, r);
    return;
  }
  auto hash = hashPassword(c, r, w, f.pass, "handleSignup");
  if (!hash) return;
  // Two separate random slugs: the one in the mailed link must not reveal the API key.
  std::string verifySlug = util::MakeSlug();
  std::string apikey = util::MakeSlug();
  auto uid = c.db->UserAdd(f.name, f.email, f.company, *hash, apikey, verifySlug);
  if (!uid) {
    renderAddFailure(c, r, w, uid.error());
    return;
  }
  // Sent on the request's thread; a failure is logged and the sign-up stands.
  (void)web::sendVerifyMail(c.mailTemplates, c.config, c.ext.Full, f.email, f.name, verifySlug);
  c.db->ReportEvent("user.created", db::EventInfo{{"id", *uid},
                                                  {"email", f.email},
                                                  {"name", f.name},
                                                  {"company", f.company},
                                                  {"ip", util::web::GetRealIP(r)}});
  VLOG("user created: id=[{}] email=[{}]", *uid, f.email);
  // Whether the cookie could be made is not looked at here.
  bool cookieSet = false;
  // The account exists by now, so a failure here costs the visitor only the automatic login; the
  // 500 page is written and the mailing-list step is left out.
  if (!startSession(c, r, w, *uid, cookieSet)) return;
  redirectServers(c, w);
  // The list knows members by their bare address.
  auto addr = util::ParseAddress(f.email);
  // validEmail has parsed this same string successfully, so addr is read without a check. The task
  // holds its own copy of the address because it may run after the request has ended; config is a
  // reference to the application's settings, which live longer.
  goTask("mailing list", [&config = c.config, email = addr->Address] { addToMailChimp(config, email); });
}

void handleVerify(const PageContext& c, const Request& r, Response& w) {
  const std::string& slug = r.vars["slug"];
  util::Error err = c.db->UserSetEmailVerified(slug);
  // This error is taken as a link that does not fit an account and gets its own page; other errors
  // count as storage failures.
  if (err.is(db::ErrUnexpectedRowCount)) {
    render(c, w, "email-verify-error.html", commonNoTitle(c));
    return;
  }
  if (!err.ok()) {
    render500(c, w, r);
    return;
  }
  // Slugs from links are masked in logs and events, since the full value is what gives access.
  c.db->ReportEvent("user.emailverified", db::EventInfo{{"slug", util::log::mask(slug)}});
  render(c, w, "email-verify-ok.html", commonNoTitle(c));
}

void handleInvite(const PageContext& c, const Request& r, Response& w) {
  const std::string& slug = r.vars["slug"];
  // Looked up for the page and for the submitted form alike, so a slug without an invitation gets
  // a 404 before anything else is read.
  auto inv = c.db->InviteInfo(slug);
  if (!inv) {
    VLOG("bad invite slug: {}", util::log::mask(slug));
    w.error(404, "404 page not found");
    return;
  }
  if (!isPost(r)) {
    util::TemplateData d = commonPage(c, "Vantrel - Invite Signup");
    d.set("Email", inv->Email);
    d.set("Sender", inv->OwnerName);
    render(c, w, "invite.html", d);
    return;
  }
  auto f = util::web::ParseForm(r);
  // The address is not read from the form: the account gets the one stored with the invitation, so
  // a changed form cannot claim another address.
  std::string name = trimmed(f, "name"), company = trimmed(f, "company"), pass = f.get("pass");
  if (!validName(name) || !validCompany(company) || !api::checkPass(pass)) {
    render400(c, w, r);
    return;
  }
  auto hash = hashPassword(c, r, w, pass, "handleSignup");
  if (!hash) return;
  // The slug goes along with the new user's values, so storage can tie the account to its
  // invitation. Unlike sign-up, this path sends no verification mail and does not touch the
  // mailing list.
  auto uid = c.db->UserAddByInvite(name, inv->Email, company, *hash, slug, util::MakeSlug());
  if (!uid) {
    renderAddFailure(c, r, w, uid.error());
    return;
  }
  c.db->ReportEvent("user.created", db::EventInfo{{"id", *uid},
                                                  {"email", inv->Email},
                                                  {"name", name},
                                                  {"company", company},
                                                  {"ip", util::web::GetRealIP(r)},
                                                  {"invite", util::log::mask(slug)}});
  VLOG("user created by invite: id=[{}] email=[{}]", *uid, inv->Email);
  // Whether the cookie could be made is not looked at here.
  bool cookieSet = false;
  if (!startSession(c, r, w, *uid, cookieSet)) return;
  redirectServers(c, w);
}

void handleLogin(const PageContext& c, const Request& r, Response& w) {
  if (!isPost(r)) {
    cookieData rec;
    // A visitor who is already logged in is sent on instead of seeing the form again.
    if (checkUser(c, r, rec) > 0) {
      redirectServers(c, w);
      return;
    }
    util::TemplateData d = commonPage(c, "Vantrel - Login");
    d.set("Version", std::string(kVersion));
    render(c, w, "login.html", d);
    return;
  }
  auto f = util::web::ParseForm(r);
  std::string email = trimmed(f, "email"), pass = f.get("pass");
  if (!validEmail(email) || !api::checkPass(pass)) {
    render400(c, w, r);
    return;
  }
  // Used for an unknown address and for a wrong password alike, so the page does not tell which of
  // the two it was; only the log and the event do.
  auto failed = [&] {
    util::TemplateData d = commonPage(c, "Vantrel - Login");
    d.set("BadUserPass", true);
    render(c, w, "login.html", d);
  };
  auto user = c.db->UserGet(email);
  if (!user && user.error().is(db::ErrNoRows)) {
    VLOG("bad login attempt: unknown user [{}]", email);
    // The same bcrypt work as for a known address.
    if (std::string dummy = c.dummyHash(); !dummy.empty()) (void)util::bcrypt::CompareHashAndPassword(dummy, pass);
    failed();
    c.db->ReportEvent("user.badlogin.bademail", db::EventInfo{{"email", email}});
    return;
  }
  // The unknown address was handled above, so an error left here is a storage failure.
  if (!user) {
    render500(c, w, r);
    return;
  }
  if (!util::bcrypt::CompareHashAndPassword(user->Password, pass).ok()) {
    VLOG("bad login attempt: wrong password for user [{}]", email);
    failed();
    c.db->ReportEvent("user.badlogin.badpass", db::EventInfo{{"email", email}});
    return;
  }
  bool cookieSet = false;
  auto sid = startSession(c, r, w, user->ID, cookieSet);
  if (!sid) return;
  // Unlike after sign-up, a missing cookie is an error here: the redirect would lead to a page
  // that does not know the user, and the login would seem to have done nothing.
  if (!cookieSet) {
    render500(c, w, r);
    return;
  }
  c.db->ReportEvent("user.login", db::EventInfo{{"email", email},
                                                {"session", util::log::mask(*sid)},
                                                {"ip", util::web::GetRealIP(r)}});
  VLOG("user login: id=[{}] email=[{}]", user->ID, email);
  redirectServers(c, w);
}

// Works without a valid cookie too: the session is deleted only when the cookie can be read, but
// the cookie is cleared and the visitor redirected in both cases.
void handleLogout(const PageContext& c, const Request& r, Response& w) {
  cookieData rec;
  if (getCookie(c.crypter, r, rec)) {
    (void)c.db->SessionDelete(rec.SessionID);
    c.db->ReportEvent("user.logout", db::EventInfo{{"session", util::log::mask(rec.SessionID)}});
    VLOG("user logout: session=[{}]", util::log::mask(rec.SessionID));
  }
  clearCookie(w, c.secure());
  util::web::Redirect(w, c.ext.Path + "login", 302);
}

void handleForgot(const PageContext& c, const Request& r, Response& w) {
  if (!isPost(r)) {
    render(c, w, "forgot.html", commonPage(c, "Vantrel - Forgot Password"));
    return;
  }
  // The answer is written before the address is even read, so known, unknown and malformed
  // addresses get the same page and it gives no hint of who has an account.
  util::TemplateData d = commonNoTitle(c);
  render(c, w, "forgot2.html", d);
  auto f = util::web::ParseForm(r);
  std::string email = trimmed(f, "email");
  // Only an address that could log in is looked up, logged or recorded.
  if (!validEmail(email)) return;
  bool chat = c.config.With([](const util::Config& cfg) { return cfg.SupportChat; });
  // The task may outlive the request, so it takes copies of the address and URLs and shares in
  // storage and templates. Only the settings are held by reference; they belong to the
  // application.
  goTask("password reset mail", [db = c.db, &config = c.config, templates = c.mailTemplates, ext = c.ext, chat, email] {
    sendResetMail(db, config, templates, ext, chat, email);
  });
}

void handleReset(const PageContext& c, const Request& r, Response& w) {
  const std::string& slug = r.vars["slug"];
  auto notFound = [&] { w.error(404, "Not Found"); };
  if (!isPost(r)) {
    auto email = c.db->UserGetResetSlug(slug, resetNotBefore(c));
    // An unknown or expired slug must be told apart before the general check, or it would be
    // answered as a storage failure.
    if (!email && email.error().is(db::ErrNoRows)) {
      VLOG("reset slug request for unknown/expired slug {}", util::log::mask(slug));
      notFound();
      return;
    }
    if (!email) {
      render500(c, w, r);
      return;
    }
    util::TemplateData d = commonPage(c, "Vantrel - Reset Password");
    d.set("Email", *email);
    render(c, w, "reset.html", d);
    return;
  }
  auto f = util::web::ParseForm(r);
  std::string pass = f.get("pass");
  if (!api::checkPass(pass)) {
    render400(c, w, r);
    return;
  }
  auto hash = hashPassword(c, r, w, pass, "handleReset");
  if (!hash) return;
  // Checked again on submission because the form may have stayed open: a link requested at hour 0
  // and opened at hour 23 shows the form, but a password sent at hour 25 gets the 404.
  auto email = c.db->UserGetResetSlug(slug, resetNotBefore(c));
  if (!email) {
    if (email.error().is(db::ErrNoRows)) {
      notFound();
    } else {
      render500(c, w, r);
    }
    return;
  }
  auto done = c.db->UserResetPass(slug, *hash);
  if (!done) {
    render500(c, w, r);
    return;
  }
  // False without an error means that no password was changed, and it is answered like an unknown
  // slug.
  if (!*done) {
    notFound();
    return;
  }
  VLOG("successfully reset password for slug [{}]", util::log::mask(slug));
  c.db->ReportEvent("user.resetpass", db::EventInfo{{"slug", util::log::mask(slug)}});
  render(c, w, "reset2.html", commonNoTitle(c));
}

void handleProfile(const PageContext& c, const Request& r, Response& w) {
  // The user id comes from the request context, not from the form, so a submission can change only
  // the profile of the logged-in user.
  int64_t uid = getUserIDFromContext(r.ctx);
  if (!isPost(r)) {
    renderProfile(c, w, r, uid, false);
    return;
  }
  auto f = util::web::ParseForm(r);
  std::string name = trimmed(f, "name"), company = trimmed(f, "company");
  // Browsers leave an unticked checkbox out of the form, so an empty value means off and any other
  // text means on.
  bool weekly = !f.get("weekly").empty();
  if (!validName(name) || !validCompany(company)) {
    render400(c, w, r);
    return;
  }
  if (!c.db->UserUpdateProfile(uid, name, company, weekly).ok()) {
    render500(c, w, r);
    return;
  }
  VLOG("user profile updated for id={}", uid);
  c.db->ReportEvent("user.profileupdate", db::EventInfo{{"id", uid}});
  // The profile is read from storage again, so the page shows what was saved, not what was typed.
  renderProfile(c, w, r, uid, true);
}

}  // namespace vantreld::pages
