// The account pages in this process, over real HTTP on a loopback port:
// the mailing-list hook after a sign-up, the answers when storage fails and
// the logout without a session. The flows through the built daemon with
// mail are in accounts_process_test.cpp.
#include "vantreld/web/pages/account.h"

#include <gtest/gtest.h>

#include "support/frontend.h"
#include "support/http.h"
#include "support/logcap.h"
#include "support/maindb.h"
#include "support/receiver.h"
#include "util/mailchimp/mailchimp.h"
#include "vantreld/web/webui.h"
#include "vantreld/core/tasks.h"
#include "proc.h"

namespace {

using testsupport::Browser;
using testsupport::LogCapture;
using testsupport::Receiver;

const std::string kPage500 = "<h1>Something went wrong</h1>";

// Each test starts the front end in SetUp with g_ and the fixture's mdb_, so a test can change
// settings through g_.config or close storage through mdb_ while the pages are being served.
class AccountPagesTest : public testsupport::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before mdb_ is used.
    if (IsSkipped() || HasFailure()) return;
    util::Config cfg;
    cfg.MailChimp.ListID = "list7";
    ui_ = testsupport::startFrontEnd(g_, mdb_, {.config = cfg, .mailTemplates = true});
    ASSERT_TRUE(ui_);
  }
  void TearDown() override {
    // ui_ is still null when SetUp returned early. The front end stops before the base class tears
    // down the storage it was started with.
    if (ui_) ui_->Stop();
    MainDBTest::TearDown();
  }
  std::string url(const std::string& path) { return testsupport::frontEndURL(*ui_, path); }

  // Background tasks may still read the settings after the test: never freed.
  vantreld::AppContext& g_ = *new vantreld::AppContext;
  std::shared_ptr<vantreld::webUI> ui_;
};

TEST_F(AccountPagesTest, SignupSubscribesTheBareAddress) {
  Receiver list({{200, "{}"}});
  util::mailchimp::InitWithBaseURL("key-us1", list.url("/3.0"));
  LogCapture log;
  Browser b;
  // No SMTP server is configured: the verification mail fails, the sign-up goes on.
  auto r = b.postForm(url("/signup"),
                      {{"email", "Bob Doe <Bob@Example.com>"}, {"name", "Bob"}, {"company", "Acme"}, {"pass", "Secret12"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/servers");
  EXPECT_EQ(sqlCount("users WHERE email = 'Bob Doe <Bob@Example.com>'"), 1);
  // The sign-up answer does not wait for the list request, so the test polls. ASSERT stops here
  // when nothing arrives, because seen[0] is read below.
  ASSERT_TRUE(vtproc::eventually([&] { return !list.seen().empty(); }));
  auto seen = list.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/3.0/lists/list7/members/" + util::mailchimp::md5sum("bob@example.com"));
  EXPECT_EQ(seen[0].body, R"({"email_address":"Bob@Example.com","status":"subscribed"})");
  EXPECT_TRUE(vtproc::eventually([&] { return !log.with("added email Bob@Example.com to mailchimp list").empty(); }));
  EXPECT_EQ(log.with("email verify: send failed: ").size(), 1u);
}

TEST_F(AccountPagesTest, MailingListHook) {
  Receiver list({{400, R"({"title":"Member Exists","status":400,"detail":"is already a list member"})"}});
  util::mailchimp::InitWithBaseURL("k", list.url(""));
  LogCapture log;
  util::Config cfg = g_.config.Get();
  // With an empty ListID the hook must return without any request. The same call with "l2" below
  // makes exactly one.
  cfg.MailChimp.ListID = "";
  g_.config.Set(cfg);
  vantreld::pages::addToMailChimp(g_.config, "a@example.com");
  EXPECT_TRUE(list.seen().empty());

  cfg.MailChimp.ListID = "l2";
  g_.config.Set(cfg);
  vantreld::pages::addToMailChimp(g_.config, "a@example.com");
  // The hook is called directly and has its reply before it returns, so no polling is needed here.
  EXPECT_EQ(list.seen().size(), 1u);
  EXPECT_EQ(log.with("failed to add email"),
            std::vector<std::string>{
                "failed to add email a@example.com to mailchimp: Error 400 Member Exists (is already a list member)"});
}

TEST_F(AccountPagesTest, StorageFailureGivesTheErrorPage) {
  const std::string slug = "abcdefghijABCDEFGHIJ12";
  // Storage is closed only after the front end is up. The slug and forms below are well formed, so
  // the requests get past the field checks and fail at storage.
  mdb_->Fini();
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> form;
  };
  std::vector<Case> cases = {
      {"GET", "/verify/" + slug, {}},
      {"GET", "/reset/" + slug, {}},
      {"POST", "/reset/" + slug, {{"pass", "Secret12"}}},
      {"POST", "/login", {{"email", "a@example.com"}, {"pass", "Secret12"}}},
      {"POST", "/signup", {{"email", "a@example.com"}, {"name", "A"}, {"company", "C"}, {"pass", "Secret12"}}},
  };
  Browser b;
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? b.get(url(c.path)) : b.postForm(url(c.path), c.form);
    // The error page is sent with status 200, so only the body tells it from a normal answer.
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_NE(r.body.find(kPage500), std::string::npos) << c.method << " " << c.path << ":\n" << r.body;
  }
}

TEST_F(AccountPagesTest, LogoutWithoutSessionClearsTheCookie) {
  // One request without a cookie and one whose cookie matches no session must get the same answer.
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {"Cookie: vnsk=garbage"}}) {
    auto r = testsupport::http_request("GET", url("/logout"), "", headers);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/login");
    // Max-Age=0 makes the browser drop the cookie at once.
    EXPECT_EQ(r.header("Set-Cookie"), "vnsk=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  EXPECT_EQ(sqlCount("event_log WHERE evtype = 'user.logout'"), 0);
}

}  // namespace
