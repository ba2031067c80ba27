/*
 * Carries out the account operations of the browser API: deleting a server by code or by login,
 * deleting a user, resending the verification mail and changing the password. Each handler returns
 * an HTTP status and works through the database in the ApiContext. Except for DeleteQuick, which
 * relies on the code, they first turn away a caller id below 1 with 403. Deleting a user and
 * changing the password also check the current password against the stored bcrypt hash before
 * anything is written. Deletions and password changes are recorded as events once they have
 * succeeded.
 */
#include "vantreld/web/webapi/account.h"

#include <chrono>

#include "util/bcrypt.h"
#include "util/log.h"
#include "util/slug.h"
#include "util/utf8.h"
#include "vantreld/alerting/alerting.h"
#include "vantreld/intake/ratelimit.h"
#include "vantreld/web/webui.h"

namespace vantreld::webapi {

using namespace api;

namespace {

// The longest reason of an account deletion that its event keeps.
constexpr size_t kMaxReason = 1000;

}  // namespace

// Attempts are limited per slug, not per address, so guesses at one server's code share one budget
// wherever they come from. A refused attempt and a wrong code both answer 400.
int DeleteQuick(const ApiContext& c, const util::web::Request& r, WReqDeleteQuick req) {
  const std::string ip = clientIP(r);
  if (!c.quickDeletes->Try(req.Slug, UnixNow())) {
    VLOG("too many bad delete attempts, refused: ip=[{}] slug=[{}] code=[{}]", ip, req.Slug,
         util::log::mask(req.Code));
    return 400;
  }
  // The result has two layers: an error means the check could not be done, while a value of true
  // means the slug and code were rejected.
  auto bad = c.db->QuickDelete(req.Slug, req.Code);
  if (!bad.ok()) {
    // A database failure says nothing about the code, so the attempt taken by Try is given back.
    c.quickDeletes->Refund(req.Slug);
    return 500;
  }
  if (*bad) {
    VLOG("bad delete attempt from ip=[{}] slug=[{}] code=[{}]", ip, req.Slug, util::log::mask(req.Code));
    c.db->ReportEvent("quickdelete.fail", db::EventInfo{{"level", "warn"},
                                                        {"ip", ip},
                                                        {"slug", req.Slug},
                                                        {"code", util::log::mask(req.Code)}});
    return 400;
  }
  // Reached only after a successful deletion, when the slug's count of attempts has no more use.
  c.quickDeletes->Forget(req.Slug);
  c.db->ReportEvent("quickdelete.ok", db::EventInfo{{"ip", ip}, {"slug", req.Slug}});
  return 200;
}

int DeleteServer(const ApiContext& c, const util::web::Request& r, WReqDeleteServer req) {
  const int64_t uid = callerID(r);
  const std::string ip = clientIP(r);
  if (uid < 1) {
    VLOG("unauthed server delete attempt from ip={}", ip);
    return 403;
  }
  // A status of 200 means go on; anything else is the answer to the caller.
  if (int status = requireTypeOne(c, uid, "deleteserver"); status != 200) return status;
  VLOG("DeleteServer: started delete of user=[{}] server=[{}]", uid, req.Server);
  const auto start = std::chrono::steady_clock::now();
  util::Error err = c.db->DeleteServer(uid, req.Server);
  // Tested before the general error check, which would otherwise turn a server not found for this
  // user into a 500 without an event.
  if (err.is(db::ErrNoRows)) {
    VLOG("bad server delete attempt from ip={}", ip);
    c.db->ReportEvent("server.delete.fail", db::EventInfo{{"userid", uid}, {"server", req.Server}, {"ip", ip}});
    return 404;
  }
  if (!err.ok()) return 500;
  const std::string elapsed = fmtDuration(std::chrono::steady_clock::now() - start);
  VLOG("DeleteServer: finished, took {}", elapsed);
  c.db->ReportEvent("server.delete", db::EventInfo{{"userid", uid}, {"server", req.Server}, {"elapsed", elapsed}});
  return 200;
}

int DeleteUser(const ApiContext& c, const util::web::Request& r, WReqDeleteUser req) {
  const int64_t uid = callerID(r);
  const std::string ip = clientIP(r);
  if (uid < 1) {
    VLOG("unauthed delete user attempt from ip={}", ip);
    return 403;
  }
  // Read before the deletion, because the log line and the events below need the name, email and
  // company when the account is already gone.
  auto profile = c.db->UserGetProfile(uid);
  if (!profile.ok()) return 500;
  auto hash = c.db->UserGetEncoded(uid);
  if (!hash.ok()) return 500;
  if (util::Error err = util::bcrypt::CompareHashAndPassword(*hash, req.Password); !err.ok()) {
    VLOG("DeleteUser failed for user id={} from ip={}: {}", uid, ip, err);
    c.db->ReportEvent("user.delete.fail", db::EventInfo{{"userid", uid}, {"ip", ip}, {"email", profile->Email}});
    return 400;
  }
  if (!c.db->UserDelete(uid).ok()) return 500;
  VLOG("user deleted: id=[{}] name=[{}] email=[{}] company=[{}] ip=[{}]", uid, profile->Name, profile->Email,
       profile->Company, ip);
  c.db->ReportEvent("user.delete", db::EventInfo{{"userid", uid},
                                                 {"ip", ip},
                                                 {"name", profile->Name},
                                                 {"email", profile->Email},
                                                 {"company", profile->Company},
                                                 {"reason", util::cutUTF8(req.Reason, kMaxReason)}});
  // The reason was cut to kMaxReason for the event; the deletion itself does not depend on it.
  return 200;
}

int ResendVerificationEmail(const ApiContext& c, const util::web::Request& r) {
  const int64_t uid = callerID(r);
  if (uid < 1) {
    VLOG("unauthed resend verification email attempt from ip={}", clientIP(r));
    return 403;
  }
  auto profile = c.db->UserGetProfile(uid);
  if (!profile.ok()) return 500;
  std::string slug = profile->EmailVerifySlug;
  // A pending slug is sent again, so earlier mails and this one carry the same one. A new slug is
  // stored before the mail goes out, so no mail holds a slug that the database failed to save.
  if (slug.empty()) {
    slug = util::MakeSlug();
    if (!c.db->UserSetEmailVerifySlug(uid, slug).ok()) return 500;
  }
  if (!web::sendVerifyMail(c.mailTemplates, c.config, c.ext.Full, profile->Email, profile->Name, slug).ok())
    return 500;
  VLOG("sent email verification email to {}", profile->Email);
  return 200;
}

// After the login check every failure answers 400, including those of the database and of hashing.
int UpdatePassword(const ApiContext& c, const util::web::Request& r, WReqUpdatePassword req) {
  const int64_t uid = callerID(r);
  const std::string ip = clientIP(r);
  if (uid < 1) {
    VLOG("unauthed password change attempt from ip={}", ip);
    return 403;
  }
  auto hash = c.db->UserGetEncoded(uid);
  if (!hash.ok()) {
    VLOG("UpdatePassword failed for user id={} from ip={}: {}", uid, ip, hash.error());
    c.db->ReportEvent("user.password.update-fail", db::EventInfo{{"userid", uid}, {"ip", ip}});
    return 400;
  }
  // The old password must match even though the caller is logged in, so a session alone is not
  // enough to change it.
  if (util::Error err = util::bcrypt::CompareHashAndPassword(*hash, req.Old); !err.ok()) {
    VLOG("UpdatePassword failed for user id={} from ip={}, bcrypt failed: {}", uid, ip, err);
    c.db->ReportEvent("user.password.update-fail", db::EventInfo{{"userid", uid}, {"ip", ip}});
    return 400;
  }
  // Hashed before the update, so a failure here leaves the old password in force.
  auto newHash = util::bcrypt::GenerateFromPassword(req.New, kPasswordCost);
  if (!newHash.ok()) {
    VLOG("UpdatePassword: bcrypt for new pass failed: {}", newHash.error());
    return 400;
  }
  if (!c.db->UserUpdatePassword(uid, *newHash).ok()) return 400;
  VLOG("password updated successfully for user id [{}]", uid);
  c.db->ReportEvent("user.password.update", db::EventInfo{{"userid", uid}, {"ip", ip}});
  return 200;
}

}  // namespace vantreld::webapi
