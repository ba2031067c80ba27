// The front end in this process for tests: a webUI over a MainDB serving
// real HTTP on a free loopback port, the context it is started with, and
// login sessions for it. Header-only: for test programs that link the
// daemon's code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/restv1.h"
#include "db/maindb.h"
#include "util/crypter.h"
#include "util/slug.h"
#include "util/template_dir.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/intake/ratelimit.h"
#include "vantreld/web/webapi/webapi.h"
#include "vantreld/web/webui.h"

namespace testsupport {

// The site secret of the in-process front end.
inline const std::string kSiteSecret(16, 's');

// A REST side for front-end tests that do not reach it: every call fails.
class NoRest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const util::web::Request&, api::ReqQuick) override { return {{}, 500}; }
  int Report(api::ReqReport) override { return 500; }
};

struct FrontEndOptions {
  util::Config config;                // Listen is set to 127.0.0.1:0
  bool mailTemplates = false;         // load the checkout's mail templates
  std::shared_ptr<api::RestV1> rest;  // null: NoRest
};

// Sets g up for the front end (external URL "http://127.0.0.1/", site secret
// kSiteSecret, the options' configuration) and starts a webUI over mdb with
// a cheap dummy bcrypt cost. Null after failing the calling test. g must
// outlive the webUI.
inline std::shared_ptr<vantreld::webUI> startFrontEnd(vantreld::AppContext& g, std::shared_ptr<db::MainDB> mdb,
                                                      FrontEndOptions o = {}) {
  g.ext = {"http://127.0.0.1/", "/"};
  g.siteConfig[vantreld::kSiteSecretKey] = kSiteSecret;
  o.config.Listen = "127.0.0.1:0";
  g.config.Set(o.config);
  if (o.mailTemplates) {
    auto mail = std::make_shared<util::TemplateDir>();
    util::Error err = mail->Load(vantreld::kMailTemplateDir);
    EXPECT_TRUE(err.ok()) << err.message();
    if (!err.ok()) return nullptr;
    g.mailTemplates = mail;
  }
  auto ui = std::make_shared<vantreld::webUI>(g);
  ui->setDummyCost(4);
  util::Error err = ui->Start(mdb, o.rest ? o.rest : std::make_shared<NoRest>(), vantreld::newWebAPI(mdb, g));
  EXPECT_TRUE(err.ok()) << err.message();
  return !err.ok() ? nullptr : ui;
}

// The address of a path on the started front end.
inline std::string frontEndURL(const vantreld::webUI& ui, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ui.port()) + path;
}

// The "Cookie:" header that carries the session, sealed with the secret and
// valid until expires (Unix seconds).
inline std::string sessionCookieHeader(const std::string& sid, const std::string& secret, int64_t expires) {
  auto crypter = util::NewCrypter(secret);
  EXPECT_TRUE(crypter.ok()) << crypter.error().message();
  if (!crypter.ok()) return "";
  auto text = crypter->EncryptGob(vantreld::cookieData{sid, expires}, "");
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? "Cookie: vnsk=" + *text : "";
}

// A new stored session of the user and its "Cookie:" header, valid for an
// hour; sid, when given, receives the session's id.
inline std::string loginCookie(db::MainDB& mdb, int64_t uid, const std::string& secret = kSiteSecret,
                               std::string* sid = nullptr) {
  std::string id = util::MakeSlug();
  EXPECT_TRUE(mdb.SessionCreate(id, uid).ok());
  if (sid) *sid = id;
  return sessionCookieHeader(id, secret, vantreld::UnixNow() + 3600);
}

}  // namespace testsupport
