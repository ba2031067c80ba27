/*
 * Sends single mails with the SMTP settings as they stand at the time of the call; the
 * verification mail is rendered from its template first and then takes the same way out.
 */
#include "vantreld/web/mail.h"

#include <vector>

#include "util/log.h"
#include "util/mail.h"

namespace vantreld::web {

util::Error sendMail(const LiveConfig& config, const std::string& to, const std::string& cc,
                     std::string_view subject, const std::string& body) {
  // The SMTP values are copied out, so the settings' lock is not held during the slow talk with
  // the mail server.
  util::SMTPConfig smtp = config.With([](const util::Config& cfg) { return cfg.SMTP; });
  std::vector<std::string> ccs;
  if (!cc.empty()) ccs.push_back(cc);
  return util::SendMail(smtp.Server, smtp.From, smtp.Username, smtp.Password, {to}, ccs, subject, body);
}

util::Error sendVerifyMail(const std::shared_ptr<const util::TemplateDir>& templates, const LiveConfig& config,
                           const std::string& extFull, const std::string& email, const std::string& name,
                           const std::string& slug) {
  if (!templates) {
    util::Error err("no mail templates");
    VLOG("email verify: render failed: {}", err);
    return err;
  }
  util::TemplateData d;
  d.set("Name", name);
  // Joined without a separator, so extFull has to end in a slash; slug "abc" then gives a path
  // ending in "verify/abc".
  d.set("Link", extFull + "verify/" + slug);
  auto body = templates->Execute("verify.html", d);
  if (!body.ok()) {
    VLOG("email verify: render failed: {}", body.error());
    return body.error();
  }
  util::Error err = sendMail(config, email, "", "Vantrel Email Verification", *body);
  if (!err.ok()) VLOG("email verify: send failed: {}", err);
  return err;
}

}  // namespace vantreld::web
