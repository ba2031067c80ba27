// email test: one mail rendered from "test.html" through the configured
// SMTP server.
#include <filesystem>

#include "util/mail.h"
#include "util/mailaddr.h"
#include "util/template_dir.h"
#include "vantrel-admin/commands.h"
#include "vantrel-admin/util.h"

namespace admin {

// The absolute path of the installed templates is tried first.
inline constexpr const char* kSystemMailTemplateDir = "/usr/share/vantrel/templates-email";
// Without a leading slash, this path is resolved against the working directory; the error text in
// emailTest puts the slash in front.
inline constexpr const char* kMailTemplateDir = "usr/share/vantrel/templates-email";

// The early error returns skip adminFini, which is harmless because wrap() ends the process on an
// error.
util::Error emailTest() {
  adminInit();
  Context& c = ctx();
  auto to = util::ParseAddress(c.to);
  if (!to) return util::errorf("bad to address: {}", to.error().message());
  // ccList stays empty when no cc argument was given, and the mail then goes to the one recipient.
  std::vector<std::string> toList{util::FormatAddress(*to)}, ccList;
  if (!c.cc.empty()) {
    auto cc = util::ParseAddress(c.cc);
    if (!cc) return util::errorf("bad cc address: {}", cc.error().message());
    ccList.push_back(util::FormatAddress(*cc));
  }

  std::error_code ec;
  std::string dir;
  // The error_code overload keeps exists() from throwing, so a directory that cannot be examined
  // counts as absent and the next candidate is tried.
  if (std::filesystem::exists(kSystemMailTemplateDir, ec))
    dir = kSystemMailTemplateDir;
  else if (std::filesystem::exists(kMailTemplateDir, ec))
    dir = kMailTemplateDir;
  else
    return util::errorf("email template dir /{} not found", kMailTemplateDir);

  util::TemplateDir tmpl;
  if (util::Error err = tmpl.Load(dir); !err.ok())
    return util::errorf("failed to load templates: {}", err.message());
  auto body = tmpl.Execute("test.html", {});
  if (!body) return util::errorf("failed to render test email: {}", body.error().message());

  const util::SMTPConfig& smtp = c.cfg.SMTP;
  if (util::Error err = util::SendMail(smtp.Server, smtp.From, smtp.Username, smtp.Password,
                                       toList, ccList, "Vantrel Test Mail", *body); !err.ok())
    return util::errorf("failed to send email: {}", err.message());
  adminFini();
  return {};
}

}  // namespace admin
