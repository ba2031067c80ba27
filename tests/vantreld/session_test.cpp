// The session cookie and the login checks, against a real database.
#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/maindb.h"
#include "util/slug.h"
#include "vantreld/web/webui.h"

namespace {

using testsupport::LogCapture;
using util::web::Request;
using util::web::Response;
using vantreld::cookieData;

// All expiry values in these tests are distances from this second, and SetUp gives the UI the same
// clock, so results do not depend on the real time.
constexpr int64_t kNow = 1700000000;
int64_t fixedNow() { return kNow; }

// Calls the login checks of a webUI directly, with requests built by hand and no listening server.
// SetUp stores one session, sid_ for uid_, and the tests wrap that id in cookies of differing
// expiry, key or shape.
class SessionTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on with a database that may not be there.
    if (IsSkipped() || HasFailure()) return;
    sid_ = util::MakeSlug();
    ASSERT_TRUE(mdb_->SessionCreate(sid_, uid_).ok());
    g_.ext = {"http://127.0.0.1:8080/", "/"};
    ui_ = std::make_shared<vantreld::webUI>(g_);
    // The key has to equal the default one of cookieFor, or no cookie made there would decrypt in
    // the UI.
    ui_->setCrypter(*util::NewCrypter(std::string(16, 'k')));
    ui_->setDB(mdb_);
    ui_->setNow(&fixedNow);
  }
  // Builds a cookie value as the UI would: the record is encrypted with an empty second argument,
  // which the DecryptGob call in the renewal test repeats. Passing another key gives a well-formed
  // value that the UI cannot decrypt.
  std::string cookieFor(const cookieData& rec, const std::string& key = std::string(16, 'k')) {
    auto text = util::NewCrypter(key)->EncryptGob(rec, "");
    EXPECT_TRUE(text.ok());
    return *text;
  }
  Request withCookie(const std::string& value) {
    Request r;
    r.method = "GET";
    r.path = "/servers";
    // Another cookie stands in front, so the lookup has to find vnsk by name within the header and
    // not just at its start.
    r.headers.add("Cookie", "other=1; vnsk=" + value);
    return r;
  }
  // Runs the page check; returns the user id the page saw (0: not called).
  int64_t page(const Request& r, Response& w) {
    int64_t seen = 0;
    // Capturing seen by reference is sound because the wrapped handler runs inside h(r, w), before
    // this function returns.
    auto h = ui_->needLogin([&](const Request& rr, Response& ww) {
      seen = vantreld::getUserIDFromContext(rr.ctx);
      ww.body = "page";
    });
    h(r, w);
    return seen;
  }

  vantreld::AppContext g_;
  std::shared_ptr<vantreld::webUI> ui_;
  std::string sid_;
};

TEST_F(SessionTest, ValidCookieReachesThePageAndIsRenewed) {
  std::string in = cookieFor({sid_, kNow + 10});
  Response w;
  EXPECT_EQ(page(withCookie(in), w), uid_);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "page");
  auto set = w.headers.all("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  const std::string prefix = "vnsk=";
  const std::string suffix = "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax";
  // Has to be fatal: the length computed for substr below is unsigned and would wrap for a header
  // shorter than prefix and suffix together.
  ASSERT_TRUE(set[0].starts_with(prefix) && set[0].ends_with(suffix)) << set[0];
  std::string value = set[0].substr(prefix.size(), set[0].size() - prefix.size() - suffix.size());
  EXPECT_NE(value, in);
  cookieData out;
  ASSERT_TRUE(util::NewCrypter(std::string(16, 'k'))->DecryptGob(value, "", out).ok());
  EXPECT_EQ(out.SessionID, sid_);
  // Renewal counts a full day from the clock and does not add to the old expiry: the cookie came
  // in with kNow + 10 and leaves with kNow + 86400, in step with Max-Age.
  EXPECT_EQ(out.Expiry, kNow + 86400);
}

TEST_F(SessionTest, ExpiryCountsUntilItsSecondHasPassed) {
  Response w1;
  // The boundary is inclusive: an expiry equal to the clock still logs in, and one second less is
  // refused with a redirect.
  EXPECT_EQ(page(withCookie(cookieFor({sid_, kNow})), w1), uid_);
  Response w2;
  EXPECT_EQ(page(withCookie(cookieFor({sid_, kNow - 1})), w2), 0);
  EXPECT_EQ(w2.status, 302);
}

TEST_F(SessionTest, NoValidSessionRedirectsToLoginAndClearsTheCookie) {
  std::string good = cookieFor({sid_, kNow + 100});
  std::string altered = good;
  // Swaps one character for a different one, whatever it was: 'A' becomes 'B', anything else
  // becomes 'A'. A fixed replacement could leave the cookie unchanged.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::optional<std::string> cookie;
    // True where the cookie fails while being decrypted. A missing or empty cookie logs no such
    // failure, and neither does an unknown session, whose cookie decrypts well and is turned down
    // because its id is not stored.
    bool logsDecrypt;
  } cases[] = {
      {"no cookie", std::nullopt, false},
      {"empty cookie", "", false},
      {"altered", altered, true},
      {"other secret", cookieFor({sid_, kNow + 100}, std::string(16, 'z')), true},
      {"not base64", "%%%", true},
      {"unknown session", cookieFor({util::MakeSlug(), kNow + 100}), false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = "/servers";
    if (c.cookie) r.headers.add("Cookie", "vnsk=" + *c.cookie);
    // Made anew for each case, so that the count below sees the lines of this request alone.
    LogCapture log;
    Response w;
    EXPECT_EQ(page(r, w), 0) << c.name;
    EXPECT_EQ(w.status, 302) << c.name;
    EXPECT_EQ(w.headers.get("Location"), "/login") << c.name;
    // Comparing the whole list also proves that no renewed cookie is sent beside the clearing one.
    // Max-Age=0 makes the browser drop the cookie at once.
    EXPECT_EQ(w.headers.all("Set-Cookie"), std::vector<std::string>{"vnsk=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"})
        << c.name;
    EXPECT_EQ(log.with("getCookie: DecryptGob failed: ").size(), c.logsDecrypt ? 1u : 0u) << c.name << log.text();
  }
}

TEST_F(SessionTest, DeletedSessionNoLongerLogsIn) {
  std::string c = cookieFor({sid_, kNow + 100});
  Response w1;
  ASSERT_EQ(page(withCookie(c), w1), uid_);
  // The cookie still decrypts and has not expired, so the refusal that follows can only come from
  // the missing row: a session is looked up on each request, not taken from the cookie alone.
  ASSERT_TRUE(mdb_->SessionDelete(sid_).ok());
  Response w2;
  EXPECT_EQ(page(withCookie(c), w2), 0);
  EXPECT_EQ(w2.status, 302);
}

TEST_F(SessionTest, OnlyTheFirstCookieCounts) {
  Request r;
  // The first cookie is intact and unexpired but names a session that was not stored. The check
  // must not go on to the good cookie in the second header.
  r.headers.add("Cookie", "vnsk=" + cookieFor({"nosuchsessionnosuchses", kNow + 100}));
  r.headers.add("Cookie", "vnsk=" + cookieFor({sid_, kNow + 100}));
  Response w;
  EXPECT_EQ(page(r, w), 0);
  Request r2;
  // The reverse order within a single header: the good value comes first, and the junk after it
  // does no harm.
  r2.headers.add("Cookie", "a=b; vnsk=" + cookieFor({sid_, kNow + 100}) + "; vnsk=junk");
  Response w2;
  EXPECT_EQ(page(r2, w2), uid_);
}

TEST_F(SessionTest, PathPrefixAndHttpsShapeTheRedirectAndCookie) {
  // Changed after ui_ was built, so this also requires webUI to read the context at request time
  // and not keep a copy from its construction.
  g_.ext = {"https://h.example/pg/", "/pg/"};
  Response w;
  Request r;
  page(r, w);
  EXPECT_EQ(w.headers.get("Location"), "/pg/login");
  // The prefix moves the redirect but not the cookie, whose Path stays "/". Secure appears because
  // the external URL is https; the tests with the http URL expect it to be absent.
  EXPECT_EQ(w.headers.get("Set-Cookie"), "vnsk=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  Response w2;
  ASSERT_EQ(page(withCookie(cookieFor({sid_, kNow + 100})), w2), uid_);
  EXPECT_TRUE(w2.headers.get("Set-Cookie").ends_with("; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax"));
}

TEST_F(SessionTest, CheckLoginAttachesUserOrMinusOneAndNeverRefuses) {
  auto run = [&](const Request& r, Response& w) {
    // Starts at 0, which differs from the -1 that checkLogin attaches for a visitor without a
    // login, so the two cannot be confused.
    int64_t seen = 0;
    bool called = false;
    ui_->checkLogin([&](const Request& rr, Response&) {
      called = true;
      seen = vantreld::getUserIDFromContext(rr.ctx);
    })(r, w);
    EXPECT_TRUE(called);
    return seen;
  };
  Response w1;
  EXPECT_EQ(run(Request{}, w1), -1);
  Response w2;
  EXPECT_EQ(run(withCookie(cookieFor({sid_, kNow + 100})), w2), uid_);
  Response w3;
  EXPECT_EQ(run(withCookie(cookieFor({sid_, kNow - 100})), w3), -1);
  // Unlike needLogin, this check neither renews a good cookie nor clears an expired one, and the
  // status keeps its default of 200.
  for (auto* w : {&w1, &w2, &w3}) {
    EXPECT_EQ(w->status, 200);
    EXPECT_FALSE(w->headers.has("Set-Cookie"));
  }
  EXPECT_EQ(vantreld::getUserIDFromContext(Request{}.ctx), 0);
  // A value of another type under the key counts as none.
  Request odd;
  // The key is right but holds a std::string, so reading it as an integer must give 0 and not
  // throw.
  odd.ctx.Set(vantreld::kUserIDKey, std::any(std::string("7")));
  EXPECT_EQ(vantreld::getUserIDFromContext(odd.ctx), 0);
}

}  // namespace
