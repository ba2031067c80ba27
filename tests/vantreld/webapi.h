// The browser API in this process over real HTTP on a loopback port, over a
// fresh database with four accounts:
//   A  "ann@example.com"  type 1, owns the servers "alpha" and "beta"
//   B  "bob@example.com"  type 1, received a share of "alpha" (shareB)
//   C  "cat@example.com"  type 1, has nothing
//   D  "dan@example.com"  type 2, made by accepting the invitation of a share
//                         of "alpha" (shareD)
// Every address is verified; every password is kPass. The loopback SMTP
// server is started by startSmtp() for the tests that read mails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc.h"
#include "support/frontend.h"
#include "support/http.h"
#include "support/maindb.h"
#include "support/smtp_server.h"
#include "util/bcrypt.h"
#include "util/slug.h"
#include "vantreld/web/webui.h"

namespace webapitest {

using testsupport::HttpResponse;
using json = nlohmann::json;

inline const std::string kPass = "Secret12";

struct Account {
  int64_t id = 0;
  std::string email, name, cookie;  // cookie: the "Cookie:" header of a live session
};

class WebAPITest : public testsupport::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto hash = util::bcrypt::GenerateFromPassword(kPass, 4);
    ASSERT_TRUE(hash.ok());
    hash_ = *hash;
    A = account("ann@example.com", "Ann", "keyA");
    B = account("bob@example.com", "Bob", "keyB");
    C = account("cat@example.com", "Cat", "keyC");
    alpha_ = addServer(A.id, "alpha");
    beta_ = addServer(A.id, "beta");
    auto sb = mdb_->ShareServer(A.id, "alpha", B.email);
    ASSERT_TRUE(sb.ok()) << sb.error().message();
    shareB = sb->ShareID;
    auto sd = mdb_->ShareServer(A.id, "alpha", "dan@example.com");
    ASSERT_TRUE(sd.ok()) << sd.error().message();
    ASSERT_FALSE(sd->InviteSlug.empty());
    shareD = sd->ShareID;
    auto did = mdb_->UserAddByInvite("Dan", "dan@example.com", "Co", hash_, sd->InviteSlug, util::MakeSlug());
    ASSERT_TRUE(did.ok()) << did.error().message();
    D = {*did, "dan@example.com", "Dan", login(*did)};

    ui_ = testsupport::startFrontEnd(g_, mdb_, {.mailTemplates = true});
    ASSERT_TRUE(ui_);
  }
  void TearDown() override {
    if (ui_) ui_->Stop();
    MainDBTest::TearDown();
  }

  // Starts the loopback SMTP server and points the live settings at it;
  // skips the test where it cannot run.
  void startSmtp() {
    smtp_.startForTest();
    if (IsSkipped() || HasFailure()) return;
    util::Config cfg = g_.config.Get();
    cfg.SMTP.Server = smtp_.address();
    cfg.SMTP.From = "noreply@example.com";
    g_.config.Set(cfg);
  }
  // The mails delivered so far once at least n have arrived (or the wait
  // has ended).
  std::vector<testsupport::ReceivedMail> mails(size_t n) {
    vtproc::eventually([&] { return smtp_.mails().size() >= n; });
    return smtp_.mails();
  }

  // POSTs the body to "/web/v1/<op>" with the cookie header (none when empty).
  HttpResponse callRaw(const std::string& op, const std::string& body, const std::string& cookie,
                       std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    if (!cookie.empty()) headers.push_back(cookie);
    return testsupport::http_request("POST", url("/web/v1/" + op), body, headers);
  }
  HttpResponse call(const std::string& op, const json& body, const std::string& cookie,
                    std::vector<std::string> headers = {}) {
    return callRaw(op, body.dump(), cookie, std::move(headers));
  }
  std::string url(const std::string& path) const { return testsupport::frontEndURL(*ui_, path); }

  // A verified type-1 account with a session.
  Account account(const std::string& email, const std::string& name, const std::string& apikey) {
    auto rows = mdb_->RawDB()->Query(
        "INSERT INTO users (name, company, email, password, apikey, email_verified_at) VALUES ($1, 'Co', $2, $3, "
        "$4, now()) RETURNING id",
        {name, email, hash_, apikey});
    EXPECT_TRUE(rows.ok()) << email << ": " << rows.error().message();
    if (!rows.ok()) return {};
    int64_t id = std::stoll(std::string(rows->text(0, 0)));
    return {id, email, name, login(id)};
  }
  // A new session of the user: its "Cookie:" header.
  std::string login(int64_t uid) { return testsupport::loginCookie(*mdb_, uid); }
  // The event types recorded so far, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto rows = mdb_->RawDB()->Query("SELECT evtype FROM event_log ORDER BY id");
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (size_t i = 0; i < rows->size(); i++) out.emplace_back(rows->text(i, 0));
    return out;
  }
  // The details of the last event of the type, as JSON (null when there is none).
  json lastEvent(const std::string& type) {
    auto rows = mdb_->RawDB()->Query("SELECT evdata FROM event_log WHERE evtype = $1 ORDER BY id DESC LIMIT 1",
                                     {type});
    EXPECT_TRUE(rows.ok());
    if (!rows.ok() || rows->size() == 0) return nullptr;
    return json::parse(std::string(rows->text(0, 0)));
  }

  // Background tasks may still read the settings after the test: never freed.
  vantreld::AppContext& g_ = *new vantreld::AppContext;
  std::shared_ptr<vantreld::webUI> ui_;
  testsupport::TestSmtp smtp_;
  std::string hash_;  // bcrypt of kPass, cost 4
  Account A, B, C, D;
  int64_t alpha_ = 0, beta_ = 0;  // A's servers
  std::string shareB, shareD;     // ids of the shares of "alpha"
};

}  // namespace webapitest
