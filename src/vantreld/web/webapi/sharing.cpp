/*
 * Lets an owner share a server by mail address, list and withdraw shares, and send an invitation
 * again. The three operations that act for an owner first check the login and then the account
 * type; reading the sharing information needs only the login. Storage makes the change before an
 * event is reported, and the mail comes last, from a background task, so a 200 says that the mail
 * was handed over and not that it arrived.
 */
#include "vantreld/web/webapi/sharing.h"

#include "util/log.h"
#include "vantreld/core/tasks.h"

namespace vantreld::webapi {

using namespace api;

namespace {

constexpr const char* kShareSubject = "A Vantrel server has been shared with you";

// Answer codes of ShareServer.
enum ShareCode : int64_t {
  // The only code sent with status 400. The numbers travel in the response, so renumbering them
  // changes what the browser receives.
  kShareUnknownServer = 0,
  kShareInvited = 1,   // the receiver has no account: invitation sent
  kShareNotified = 2,  // the receiver has an account: notice sent
  kShareHasAccess = 3,
};

// Mails a share invitation or notice from a background task; the outcome
// is only logged under logName ("server share email", "resend invite
// email"), with sentText before the address on success.
void startShareMail(const ApiContext& c, std::string to, std::string cc, std::string body, const char* logName,
                    const char* sentText) {
  // The task can outlive the request, so it owns the address and body strings. The config capture
  // binds to the application's settings object and not to c. logName and sentText are kept as bare
  // pointers, so callers must pass string literals or other text that lasts as long as the
  // program.
  goTask("sharing mail", [&config = c.config, to = std::move(to), cc = std::move(cc), body = std::move(body), logName, sentText] {
    if (util::Error err = sendMail(config, to, cc, kShareSubject, body); !err.ok()) {
      VLOG("{}: send failed: {}", logName, err);
      return;
    }
    VLOG("{} {}", sentText, to);
  });
}

}  // namespace

std::pair<WRespGetSharingInfo, int> GetSharingInfo(const ApiContext& c, const util::web::Request& r,
                                                   WReqGetSharingInfo req) {
  const int64_t uid = callerID(r);
  if (uid < 1) {
    VLOG("unauthed get sharing info attempt from ip={}", clientIP(r));
    return {WRespGetSharingInfo{}, 403};
  }
  auto own = c.db->ServerIsOwn(uid, req.Server);
  // ErrNoRows is no failure here: like a false result, it means that the server is not the
  // caller's own, and the lookup as a receiver follows.
  if (!own.ok() && !own.error().is(db::ErrNoRows)) {
    VLOG("error getting server info userid={} server={}: {}", uid, req.Server, own.error());
    return {WRespGetSharingInfo{}, 500};
  }
  WRespGetSharingInfo resp;
  // A receiver learns only who the owner is; Shares stays empty, so the other receivers are not
  // disclosed. If the caller is not a receiver either and the lookup fails, the answer is 500.
  if (!own.ok() || !*own) {
    auto owner = c.db->SharedServerReceiverGetInfoBySlug(uid, req.Server);
    if (!owner.ok()) {
      VLOG("error while getting ssinfo userid={}: {}", uid, owner.error());
      return {WRespGetSharingInfo{}, 500};
    }
    resp.OwnerName = std::move(owner->Name);
    resp.OwnerEmail = std::move(owner->Email);
    return {std::move(resp), 200};
  }
  auto shares = c.db->SharedServerGetShares(uid, req.Server);
  if (!shares.ok()) {
    VLOG("error while getting shares userid={} server={}: {}", uid, req.Server, shares.error());
    return {WRespGetSharingInfo{}, 500};
  }
  for (auto& s : *shares)
    resp.Shares.push_back(ShareInfo{std::move(s.Slug), std::move(s.RecvEmail), std::move(s.RecvName), s.Active});
  return {std::move(resp), 200};
}

std::pair<WRespShareServer, int> ShareServer(const ApiContext& c, const util::web::Request& r, WReqShareServer req) {
  const int64_t uid = callerID(r);
  const std::string ip = clientIP(r);
  if (uid < 1) {
    VLOG("unauthed share server attempt from ip={}", ip);
    return {WRespShareServer{}, 403};
  }
  if (int status = requireTypeOne(c, uid, "share server"); status != 200) return {WRespShareServer{}, status};
  auto info = c.db->ShareServer(uid, req.Server, req.Email);
  if (!info.ok()) {
    if (info.error().is(db::ErrNoRows)) {
      VLOG("share server: unknown server '{}', user {}", req.Server, uid);
      return {WRespShareServer{kShareUnknownServer}, 400};
    }
    VLOG("share server: db failed: {}", info.error());
    return {WRespShareServer{}, 500};
  }
  // The receiver can already open the server, so there is nothing to report and no mail to send.
  if (info->HasAccess) return {WRespShareServer{kShareHasAccess}, 200};
  c.db->ReportEvent("sharedservers.add", db::EventInfo{{"ip", ip},
                                                       {"userid", uid},
                                                       {"server", req.Server},
                                                       {"email", req.Email},
                                                       {"shareid", info->ShareID},
                                                       {"inviteslug", util::log::mask(info->InviteSlug)}});
  // The invitation slug decides the code, the template and the link together. A slug "abc" gives
  // kShareInvited, share-invite.html and a link ending in "invite/abc"; an empty slug gives
  // kShareNotified and share-notify.html.
  const bool invite = !info->InviteSlug.empty();
  WRespShareServer resp{invite ? kShareInvited : kShareNotified};
  util::TemplateData d;
  d.set("Name", info->OwnerName);
  d.set("Server", req.Server);
  d.set("Link", c.ext.Full + "invite/" + info->InviteSlug);
  d.set("LoginLink", c.ext.Full + "login");
  auto body = renderMail(c, invite ? "share-invite.html" : "share-notify.html", d);
  if (!body.ok()) {
    VLOG("server share email: render failed: {}", body.error());
    // The share is already stored at this point, so the answer keeps its code although the status
    // is 500.
    return {resp, 500};
  }
  startShareMail(c, req.Email, info->OwnerEmail, std::move(*body), "server share email", "sent server share email to");
  return {resp, 200};
}

int UnshareServer(const ApiContext& c, const util::web::Request& r, WReqUnshareServer req) {
  const int64_t uid = callerID(r);
  const std::string ip = clientIP(r);
  if (uid < 1) {
    VLOG("unauthed unshare server attempt from ip={}", ip);
    return 403;
  }
  if (int status = requireTypeOne(c, uid, "unshare server"); status != 200) return status;
  if (util::Error err = c.db->UnshareServer(uid, req.Slug); !err.ok()) {
    VLOG("unshare server: db failed: {}", err);
    return 500;
  }
  // Reported only once storage has withdrawn the share; a failed attempt leaves just the log line
  // above.
  c.db->ReportEvent("sharedservers.remove", db::EventInfo{{"ip", ip}, {"userid", uid}, {"slug", req.Slug}});
  return 200;
}

int ResendInvite(const ApiContext& c, const util::web::Request& r, WReqResendInvite req) {
  const int64_t uid = callerID(r);
  if (uid < 1) {
    VLOG("unauthed resend invite attempt from ip={}", clientIP(r));
    return 403;
  }
  if (int status = requireTypeOne(c, uid, "resend invite"); status != 200) return status;
  auto info = c.db->SharedServerOwnerGetInfoBySlug(uid, req.Slug);
  if (!info.ok()) {
    VLOG("error while getting ss info by slug userid={}: {}", uid, info.error());
    return 500;
  }
  // A share whose receiver had an account has no invitation, and an
  // accepted one is no longer open: its link would lead nowhere.
  bool open = !info->InviteSlug.empty();
  if (open) {
    auto invitation = c.db->InviteInfo(info->InviteSlug);
    // ErrNoRows means that the invitation is gone and leads to the 400 below. Other errors leave
    // its state unknown and answer 500.
    if (!invitation.ok() && !invitation.error().is(db::ErrNoRows)) {
      VLOG("error while getting ss info by slug userid={}: {}", uid, invitation.error());
      return 500;
    }
    open = invitation.ok();
  }
  if (!open) {
    VLOG("resend invite: share has no open invitation userid={} slug={}", uid, req.Slug);
    return 400;
  }
  util::TemplateData d;
  d.set("Name", info->OwnerName);
  d.set("Server", info->ServerName);
  d.set("Link", c.ext.Full + "invite/" + info->InviteSlug);
  auto body = renderMail(c, "share-invite.html", d);
  if (!body.ok()) {
    VLOG("resend invite email: render failed: {}", body.error());
    return 500;
  }
  // Both addresses come from the stored share and not from the request, so the caller can choose a
  // share but not redirect its mail.
  startShareMail(c, info->RecvEmail, info->OwnerEmail, std::move(*body), "resend invite email",
                 "resent server share invite email to");
  return 200;
}

}  // namespace vantreld::webapi
