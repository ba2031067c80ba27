// The web front end in this process, over real HTTP on a loopback port: the
// route table with its checks, the browser API's login, compression, the
// origin check, "/ping" and the stop. The daemon-level tests are in
// webui_process_test.cpp.
#include "vantreld/web/webui.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/frontend.h"
#include "support/http.h"
#include "support/logcap.h"
#include "support/maindb.h"
#include "support/routes.h"
#include "support/version.h"
#include "util/slug.h"
#include "vantreld/intake/ratelimit.h"

namespace {

using testsupport::http_request;
using testsupport::HttpResponse;
using testsupport::LogCapture;

// The REST side is another helper's; this one records what reached it.
class FakeRest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const util::web::Request&, api::ReqQuick) override {
    ++quick;
    return {{"http://x/quick/abc", "12345"}, 200};
  }
  int Report(api::ReqReport req) override {
    // The count lets a test prove that a request was refused before it got here.
    ++reports;
    server = req.Server;
    return 200;
  }
  // Atomic, because the server's threads count while the test's thread reads.
  std::atomic<int> quick{0}, reports{0};
  std::string server;
};

// The front end runs inside the test process, so a test can change its config, capture its log and
// put a fake behind the REST routes, none of which the daemon tests can do.
class WebUITest : public testsupport::MainDBUserTest {
 protected:
  void TearDown() override {
    // Stopped before the base class takes the database down, as running requests may still use it.
    // ui_ is null in tests that did not call start().
    if (ui_) ui_->Stop();
    MainDBUserTest::TearDown();
  }
  void start(const std::string& origin = "") {
    util::Config cfg;
    cfg.Origin = origin;
    // The front end keeps using g_ after this call: the origin test changes the config there and
    // sees the effect on the next request.
    ui_ = testsupport::startFrontEnd(g_, mdb_, {.config = cfg, .rest = rest_});
    ASSERT_TRUE(ui_);
  }
  std::string url(const std::string& path) { return testsupport::frontEndURL(*ui_, path); }
  // A cookie of a stored session.
  std::string login() { return testsupport::loginCookie(*mdb_, uid_); }

  // Declared before ui_ and so destroyed after it, which the front end needs because it reads its
  // config from here.
  vantreld::AppContext g_;
  std::shared_ptr<FakeRest> rest_ = std::make_shared<FakeRest>();
  std::shared_ptr<vantreld::webUI> ui_;
};

const std::string kSlug = "abcdefghijABCDEFGHIJ12";

TEST_F(WebUITest, RouteTable) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // One session serves all rows, so a row that ends it has to come last.
  const std::string cookie = login();
  const std::string cleared = "vnsk=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  for (const auto& row : testsupport::routeTable()) {
    auto anon = http_request(row.method, url(row.path));
    ASSERT_TRUE(anon.error.empty()) << anon.error;
    EXPECT_EQ(anon.status, row.anon) << row.method << " " << row.path;
    if (!row.location.empty()) {
      EXPECT_EQ(anon.header("Location"), row.location) << row.path;
      EXPECT_EQ(anon.header("Set-Cookie"), cleared) << row.path;
    }
    if (row.anon == 404) {
      EXPECT_EQ(anon.body, row.body404) << row.path;
    }
    auto in = http_request(row.method, url(row.path), "", {cookie});
    EXPECT_EQ(in.status, row.withLogin) << "logged in: " << row.method << " " << row.path;
    // Rows without a redirect target are not behind the login, so no renewed cookie is expected of
    // them.
    if (row.location.empty()) continue;
    // Every page behind the login renews the cookie.
    EXPECT_TRUE(in.header("Set-Cookie").ends_with("; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax")) << row.path;
  }
  // The table ends with the logout: a new session.
  const std::string again = login();
  // With a login, the root path leads on to the server list.
  auto root = http_request("GET", url("/"), "", {again});
  EXPECT_EQ(root.header("Location"), "/servers");
}

TEST_F(WebUITest, UncleanPathsRedirect) {
  start();
  // Only the doubled slash is folded; the trailing slash and the query stay.
  auto r = http_request("GET", url("//servers/?a=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/servers/?a=1");
}

TEST_F(WebUITest, APIsReachTheirImplementations) {
  start();
  // "{}" is valid JSON that leaves the fields empty, so the refusal comes from validation and not
  // from decoding.
  auto rep = http_request("POST", url("/api/v1/report"), "{}");
  EXPECT_EQ(rep.status, 400);  // the endpoint's validation: empty API key
  EXPECT_EQ(rep.body, "invalid request\n");
  // The fake was not called, so the check sits in front of the implementation.
  EXPECT_EQ(rest_->reports.load(), 0);

  // The browser API: no login is 403 before anything else; with a login the
  // operation runs (the user has no server "s": storage fails); deletequick
  // needs no login (no such quick view: a bad code).
  const std::string topk = R"({"server":"s","what":101,"db":"d","schema":"public","order":0,"limit":10,"predop":0,"pred":""})";
  auto anon = http_request("POST", url("/web/v1/topk"), topk);
  EXPECT_EQ(anon.status, 403);
  // Even the refusal carries a result in JSON, with null in place of the entries.
  EXPECT_EQ(anon.body, "{\"entries\":null}\n");
  auto in = http_request("POST", url("/web/v1/topk"), topk, {login()});
  EXPECT_EQ(in.status, 500);
  EXPECT_FALSE(in.has_header("Set-Cookie")) << "browser API calls do not renew the cookie";
  // The slug is well formed but was not stored. Getting 400 and not 403 shows that the request
  // passed without a login.
  auto dq = http_request("POST", url("/web/v1/deletequick"), R"({"slug":")" + kSlug + R"(","code":"12345"})");
  EXPECT_EQ(dq.status, 400);
}

TEST_F(WebUITest, CompressionAndPing) {
  start();
  auto plain = http_request("GET", url("/ping"));
  EXPECT_EQ(plain.status, 200);
  // rfind with position 0 looks at the start alone, so a result of 0 means that the body begins
  // with this text.
  EXPECT_EQ(plain.body.rfind("OK " + testsupport::kVersion + "/" + testsupport::kRevision + " ", 0), 0u) << plain.body;
  EXPECT_TRUE(std::regex_match(plain.body, testsupport::pingAnswer())) << plain.body;
  // Vary is sent with the uncompressed answer too, because a cache must keep it apart from the
  // compressed ones.
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.has_header("Content-Encoding"));

  // Gzip is named first here and deflate first in the request below; the order in the header
  // decides.
  auto gz = http_request("GET", url("/servers"), "", {"Accept-Encoding: gzip, deflate", login()});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
  EXPECT_NE(testsupport::decompress(gz.body).find("<title>Vantrel - Servers</title>"), std::string::npos);
  auto df = http_request("GET", url("/robots.txt"), "", {"Accept-Encoding: deflate, gzip"});
  EXPECT_EQ(df.header("Content-Encoding"), "deflate");
}

TEST_F(WebUITest, OriginCheck) {
  start("https://app.example");
  ASSERT_FALSE(HasFatalFailure());
  // Capturing starts after start(), so the messages of the start are not in it.
  LogCapture log;
  auto same = http_request("GET", url("/ping"), "", {"Origin: https://app.example"});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.header("Allow-Access-Control-Origin"), "https://app.example");
  // A request without an Origin header passes; a differing origin is what gets refused.
  auto none = http_request("GET", url("/ping"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.header("Allow-Access-Control-Origin"), "https://app.example");
  // The logged address is the one from X-Forwarded-For and not the loopback peer, which is what
  // the daemon test sees without that header.
  auto other = http_request("POST", url("/web/v1/deleteserver"), R"({"server":"s"})",
                            {"Origin: https://evil.example", "Accept-Encoding: gzip", "X-Forwarded-For: 203.0.113.9"});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "Forbidden\n");
  EXPECT_FALSE(other.has_header("Content-Encoding"));
  EXPECT_EQ(log.with("disallowing request, origin mismatch: origin='https://evil.example', ip=203.0.113.9").size(), 1u)
      << log.text();
  // A reload that changes the origin takes effect at once.
  auto cfg = g_.config.Get();
  // cfg is a copy, so the running front end sees the new origin only after Set(). The two origins
  // then swap roles.
  cfg.Origin = "https://evil.example";
  g_.config.Set(cfg);
  EXPECT_EQ(http_request("GET", url("/ping"), "", {"Origin: https://evil.example"}).status, 200);
  EXPECT_EQ(http_request("GET", url("/ping"), "", {"Origin: https://app.example"}).status, 403);
}

TEST_F(WebUITest, StartFailures) {
  util::Config cfg;
  // With port 0 the system picks a free port, so the first failure cannot come from an occupied
  // one.
  cfg.Listen = "127.0.0.1:0";
  g_.config.Set(cfg);
  {
    LogCapture log;
    // This context gets the config and nothing else, so the crypter has no secret to work with.
    vantreld::AppContext noSecret;
    noSecret.config.Set(cfg);
    auto ui = std::make_shared<vantreld::webUI>(noSecret);
    EXPECT_FALSE(ui->Start(mdb_, rest_, vantreld::newWebAPI(mdb_, g_)).ok());
    EXPECT_EQ(log.with("failed to initialize crypter: ").size(), 1u) << log.text();
  }
  start();
  ASSERT_FALSE(HasFatalFailure());
  {
    LogCapture log;
    // The second front end is given the port that the first one holds. g_ has been through start()
    // by now, so it gets past the crypter and fails at listening.
    cfg.Listen = "127.0.0.1:" + std::to_string(ui_->port());
    g_.config.Set(cfg);
    auto second = std::make_shared<vantreld::webUI>(g_);
    EXPECT_FALSE(second->Start(mdb_, rest_, vantreld::newWebAPI(mdb_, g_)).ok());
    EXPECT_EQ(log.with("webui: failed to listen at 127.0.0.1:" + std::to_string(ui_->port()) + ": ").size(), 1u)
        << log.text();
  }
}

TEST_F(WebUITest, StopLogsAlsoWhenNeverStarted) {
  LogCapture log;
  auto ui = std::make_shared<vantreld::webUI>(g_);
  ui->Stop();
  // The whole list is compared: stopping a front end that was not started logs this one line and
  // nothing more.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"webui: stopped"});
}

TEST_F(WebUITest, DummyHashBecomesReady) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The hash is empty until it has been computed in the background. 3000 rounds of 10 ms wait up
  // to about 30 seconds.
  for (int i = 0; i < 3000 && ui_->dummyHash().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The prefix of a bcrypt hash names its variant and cost; 04 is cost 4, that is 2^4 = 16 rounds,
  // which keeps the test quick.
  EXPECT_EQ(ui_->dummyHash().rfind("$2b$04$", 0), 0u) << ui_->dummyHash();
}

}  // namespace
