// Mails sent from the pages and the browser API: any mail with the live SMTP
// settings, and the e-mail verification mail.
//
// Safe across threads: each call reads the live settings under their lock and
// holds nothing after it returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/template_dir.h"
#include "vantreld/core/appcontext.h"

namespace vantreld::web {

// One mail to `to`, with `cc` as the copy when not empty.
util::Error sendMail(const LiveConfig& config, const std::string& to, const std::string& cc,
                     std::string_view subject, const std::string& body);

// The verification mail with its link under extFull; a failure to render or
// to send is logged and returned.
util::Error sendVerifyMail(const std::shared_ptr<const util::TemplateDir>& templates, const LiveConfig& config,
                           const std::string& extFull, const std::string& email, const std::string& name,
                           const std::string& slug);

}  // namespace vantreld::web
