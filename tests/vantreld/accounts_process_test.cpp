// The account pages of the built vantreld over real HTTP, with a browser's
// cookie jar and the mails as they arrive at a loopback SMTP server:
// sign-up, verification, login, profile, logout, password reset and
// invitations.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "db/maindb.h"
#include "proc.h"
#include "support/http.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/smtp_server.h"
#include "support/version.h"
#include "util/bcrypt.h"
#include "util/crypter.h"

namespace {

using testsupport::Browser;
using testsupport::HttpResponse;
using vtproc::eventually;

// Markers of the pages, from their templates.
const std::string kSignupPage = "<h1>Sign up</h1>";
const std::string kLoginPage = "<h1>Log in</h1>";
// A failed login has no heading of its own. It is recognised by the error element in the page.
const std::string kBadLogin = "class=\"error\"";
const std::string kPage400 = "<h1>Bad request</h1>";
const std::string kVerifiedPage = "<h1>E-mail address verified</h1>";
const std::string kVerifyErrorPage = "<h1>Verification failed</h1>";
const std::string kEmailExistsPage = "<h1>E-mail address already registered</h1>";
const std::string kForgot2Page = "<h1>Check your mail</h1>";
const std::string kResetPage = "<h1>Reset password</h1>";
const std::string kReset2Page = "<h1>Password changed</h1>";
const std::string kProfilePage = "<h1>Profile</h1>";

// Each test gets its own daemon on a free port, with a fresh configuration pointing at the test
// database and the loopback SMTP server. Tests drive it over HTTP and check the effects in three
// places: the database, the received mails and the daemon's log.
class AccountsProcess : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    smtp_.startForTest();
    // startForTest can also skip or fail the test, so the state is checked a second time before
    // the daemon is configured.
    if (IsSkipped() || HasFailure()) return;
    root_.shareFromCheckout();
    port_ = testsupport::free_tcp_port();
    // base_ has no trailing slash because url() appends paths that begin with one. The
    // configuration below gets base_ + "/" as the external address, which is why linkIn can look
    // for mailed links under base_.
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    root_.config(vtproc::serveConfig(port_, dsn_, base_ + "/") + smtp_.configSection("noreply@example.com"));
    // startServing returns an empty string on success, otherwise a text that the failed assertion
    // prints.
    ASSERT_EQ(vtproc::startServing(d_, root_, base_), "");
  }
  void TearDown() override {
    // Both pointers may be null: mdb_ is opened only by tests that need it, and d_ is unset when
    // SetUp ended early.
    if (mdb_) mdb_->Fini();
    if (d_) {
      d_->signal(SIGTERM);
      // Waiting after the signal makes sure the daemon has exited before the base class tears down
      // the database.
      d_->wait();
    }
    PgTest::TearDown();
  }

  std::string url(const std::string& path) const { return base_ + path; }
  std::string value(const std::string& sql) {
    std::string err;
    auto rows = testsupport::query_rows(dsn_, sql, &err);
    EXPECT_EQ(err, "") << sql;
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  // The event types recorded so far, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& row : testsupport::query_rows(dsn_, "SELECT evtype FROM event_log ORDER BY id")) out.push_back(row[0]);
    return out;
  }
  // The HTML body of the n-th mail to the address (waits for it), or "".
  std::string mailTo(const std::string& rcpt, size_t n = 0) {
    std::vector<nlohmann::json> mails;
    eventually([&] {
      // Each poll rebuilds the list from all events, so it is cleared first. Otherwise one mail
      // would be counted again at every attempt and satisfy a wait for the second.
      mails.clear();
      for (auto& e : smtp_.events("data"))
        if (e["rcpt_tos"] == nlohmann::json({rcpt})) mails.push_back(e);
      // n counts from zero: n = 1 waits until two mails to the address have arrived.
      return mails.size() > n;
    }, std::chrono::seconds(60));
    if (mails.size() <= n) return "";
    // Two layers of Base64 are undone: the SMTP server reports the whole message encoded, and the
    // body inside the message is encoded again.
    auto msg = util::Base64Decode(mails[n]["content"].get<std::string>());
    if (!msg) return "";
    // The first blank line ends the headers. The encoded body after it is wrapped, so its line
    // breaks are removed before decoding.
    size_t sep = msg->find("\r\n\r\n");
    std::string b64;
    for (char ch : msg->substr(sep + 4))
      if (ch != '\r' && ch != '\n') b64 += ch;
    auto body = util::Base64Decode(b64);
    // The headers are returned in front of the decoded body, so callers can search for the Subject
    // in the same string.
    return msg->substr(0, sep) + "\n\n" + (body ? *body : "");
  }
  // The first link of the mail that starts with base_ + prefix.
  std::string linkIn(const std::string& mail, const std::string& prefix) {
    std::smatch m;
    std::regex re(std::regex_replace(base_, std::regex(R"([.:/])"), R"(\$&)") + "/" + prefix + "[A-Za-z0-9]{22}");
    return std::regex_search(mail, m, re) ? m.str(0) : "";
  }
  // An account stored directly, with a password hash of the given cost
  // (cheap unless the test compares times); its id.
  std::string addAccount(const std::string& email, const std::string& pass, bool verified = true, int cost = 4) {
    // Cost 4 is the lowest bcrypt allows and keeps the tests quick. The timing test passes a
    // higher one.
    auto hash = util::bcrypt::GenerateFromPassword(pass, cost);
    EXPECT_TRUE(hash.ok());
    std::string err = testsupport::exec_sql(
        dsn_, "INSERT INTO users (name, email, company, password, apikey, email_verified_at) VALUES ('Owner', '" +
                  email + "', 'Co', '" + *hash + "', 'key-" + email + "', " + (verified ? "now()" : "NULL") + ")");
    EXPECT_EQ(err, "");
    return value("SELECT id FROM users WHERE email = '" + email + "'");
  }
  HttpResponse login(Browser& b, const std::string& email, const std::string& pass) {
    // The request goes through the browser's cookie jar, so after a successful login the same
    // Browser is logged in for later calls.
    return b.postForm(url("/login"), {{"email", email}, {"pass", pass}});
  }
  // A server "pg1" of an owner account shared with the address, through
  // storage as the sharing operation stores it.
  db::ShareInfo shareWith(const std::string& email) {
    // addAccount names every account 'Owner', the name the invitation page shows as the one who
    // shared the server.
    std::string owner = addAccount("owner@example.com", "Secret12");
    EXPECT_EQ(testsupport::exec_sql(dsn_, "INSERT INTO servers (user_id, name) VALUES (" + owner + ", 'pg1')"), "");
    auto share = mdb()->ShareServer(std::stoll(owner), "pg1", email);
    EXPECT_TRUE(share.ok());
    // A failed share gives an empty ShareInfo, whose slug then fails the caller's checks instead
    // of a failed result being dereferenced.
    return share.ok() ? *share : db::ShareInfo{};
  }
  std::shared_ptr<db::MainDB> mdb() {
    // Opened on first use and kept until TearDown. This is the test's own storage handle beside
    // the one in the daemon process.
    if (!mdb_) {
      mdb_ = db::NewMainDB(dsn_, nullptr);
      EXPECT_TRUE(mdb_->Init().ok());
    }
    return mdb_;
  }

  testsupport::TestSmtp smtp_;
  vtproc::Root root_;
  int port_ = 0;
  std::string base_;
  std::unique_ptr<vtproc::Daemon> d_;
  std::shared_ptr<db::MainDB> mdb_;
};

// Follows one account through its whole life in a single browser. The steps depend on each other,
// and the event list at the end checks the order of all of them.
TEST_F(AccountsProcess, SignupVerifyProfileLogoutLogin) {
  Browser b;
  auto form = b.get(url("/signup"));
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find(kSignupPage), std::string::npos);
  EXPECT_NE(form.body.find("<title>Vantrel - Signup</title>"), std::string::npos);

  auto up = b.postForm(url("/signup"), {{"email", " bob@example.com\t"},
                                        {"name", " Bob "},
                                        {"company", "Acme"},
                                        {"pass", "Secret12"}});
  EXPECT_EQ(up.status, 302);
  EXPECT_EQ(up.header("Location"), "/servers");
  // Signing up also logs in: the browser holds the cookie and one session row exists, although the
  // address is not verified yet.
  EXPECT_NE(b.cookie("vnsk"), "");
  // A boolean joined to text reads "true" in PostgreSQL, while one selected alone, as further
  // down, comes back as "t".
  EXPECT_EQ(value("SELECT name || '|' || company || '|' || account_type || '|' || (email_verified_at IS NULL) FROM "
                  "users WHERE email = 'bob@example.com'"),
            "Bob|Acme|1|true");
  EXPECT_EQ(value("SELECT count(*) FROM sessions"), "1");

  // The verification mail, its link followed twice.
  std::string mail = mailTo("bob@example.com");
  ASSERT_NE(mail, "") << root_.log();
  // The subject travels as an encoded word, Base64 between =?UTF-8?B? and ?=, so the test encodes
  // the expected text the same way.
  EXPECT_NE(mail.find("Subject: =?UTF-8?B?" + util::Base64Encode("Vantrel Email Verification") + "?="),
            std::string::npos);
  EXPECT_NE(mail.find("Hi Bob,"), std::string::npos);
  std::string link = linkIn(mail, "verify/");
  ASSERT_NE(link, "") << mail;
  for (int i = 0; i < 2; i++) {
    // The request carries no cookies, so the link has to work without a session. Following it
    // again shows the same page and records a second user.emailverified event.
    auto v = testsupport::http_request("GET", link);
    EXPECT_EQ(v.status, 200);
    EXPECT_NE(v.body.find(kVerifiedPage), std::string::npos) << v.body;
  }
  EXPECT_EQ(value("SELECT email_verified_at IS NOT NULL FROM users WHERE email = 'bob@example.com'"), "t");
  // The slug has the right form but belongs to no account, so the answer is the verification error
  // page.
  auto badLink = testsupport::http_request("GET", url("/verify/abcdefghijABCDEFGHIJ12"));
  EXPECT_NE(badLink.body.find(kVerifyErrorPage), std::string::npos);

  // The profile behind the cookie; a change without "weekly" turns the mail off.
  auto prof = b.get(url("/profile"));
  EXPECT_EQ(prof.status, 200);
  EXPECT_EQ(prof.header("Cache-Control"), "no-store");
  EXPECT_NE(prof.body.find(kProfilePage), std::string::npos);
  EXPECT_NE(prof.body.find(value("SELECT apikey FROM users WHERE email = 'bob@example.com'")), std::string::npos);
  auto upd = b.postForm(url("/profile"), {{"name", "Robert"}, {"company", "Acme Ltd"}});
  EXPECT_EQ(upd.status, 200);
  EXPECT_NE(upd.body.find("Your profile was updated."), std::string::npos);
  EXPECT_NE(upd.body.find("value=\"Robert\""), std::string::npos);
  EXPECT_EQ(value("SELECT name || '|' || company || '|' || weekly_update FROM users WHERE email = 'bob@example.com'"),
            "Robert|Acme Ltd|false");
  // A name of 41 bytes is one over the limit. The whole change is refused, so the name stays
  // Robert and no event is added.
  auto badUpd = b.postForm(url("/profile"), {{"name", std::string(41, 'n')}, {"company", "Acme"}, {"weekly", "1"}});
  EXPECT_NE(badUpd.body.find(kPage400), std::string::npos);
  EXPECT_EQ(value("SELECT name FROM users WHERE email = 'bob@example.com'"), "Robert");

  // Logout ends the session; the profile then sends to the login.
  auto out = b.get(url("/logout"));
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_EQ(b.cookie("vnsk"), "");
  // Logout removes the session row as well as the cookie, so an old copy of the cookie would find
  // no session.
  EXPECT_EQ(value("SELECT count(*) FROM sessions"), "0");
  EXPECT_EQ(b.get(url("/profile")).header("Location"), "/login");

  // Login: the page with the version, a wrong password, then the right one.
  auto page = b.get(url("/login"));
  EXPECT_NE(page.body.find(kLoginPage), std::string::npos);
  EXPECT_NE(page.body.find(std::string("Version ") + testsupport::kVersion), std::string::npos);
  auto wrong = login(b, "bob@example.com", "Wrong123");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find(kBadLogin), std::string::npos);
  // A wrong password must not leave a session cookie behind.
  EXPECT_EQ(b.cookie("vnsk"), "");
  // Addresses are compared exactly.
  EXPECT_NE(login(b, "Bob@example.com", "Secret12").body.find(kBadLogin), std::string::npos);
  auto in = login(b, "bob@example.com", "Secret12");
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.header("Location"), "/servers");
  // A browser that is already logged in is sent on from the login page to the servers.
  EXPECT_EQ(b.get(url("/login")).header("Location"), "/servers");
  EXPECT_EQ(b.get(url("/profile")).status, 200);

  // "start" comes from the daemon itself. The sign-up's own session adds no user.login, and
  // neither the unknown verification link nor the refused profile change appears. The two failed
  // logins look alike to the browser but are recorded as badpass and bademail.
  EXPECT_EQ(events(), (std::vector<std::string>{"start", "user.created", "user.emailverified", "user.emailverified",
                                                "user.profileupdate", "user.logout", "user.badlogin.badpass",
                                                "user.badlogin.bademail", "user.login"}));
}

// Each case breaks one field and keeps the others valid, so a refusal can only come from the named
// rule. The lengths lie one step past the accepted ones: 41 after 40 for the name, 51 after 50 for
// the company, 7 before 8 for the password.
TEST_F(AccountsProcess, SignupFieldRules) {
  addAccount("taken@example.com", "Secret12");
  struct Case {
    const char* name;
    std::string email, fname, company, pass;
  };
  std::vector<Case> cases = {
      {"name of 41 bytes", "a@example.com", std::string(41, 'n'), "Co", "Secret12"},
      {"blank name", "a@example.com", " \t ", "Co", "Secret12"},
      {"company of 51 bytes", "a@example.com", "N", std::string(51, 'c'), "Secret12"},
      {"empty company", "a@example.com", "N", "", "Secret12"},
      {"password of 7 bytes", "a@example.com", "N", "Co", "Secre12"},
      {"password of 57 bytes", "a@example.com", "N", "Co", "Aa1" + std::string(54, 'x')},
      {"password without digit", "a@example.com", "N", "Co", "SecretXy"},
      {"address that does not parse", "a@@example.com", "N", "Co", "Secret12"},
  };
  Browser b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b.postForm(url("/signup"), {{"email", c.email}, {"name", c.fname}, {"company", c.company}, {"pass", c.pass}});
    // The bad request page also comes with status 200, so the body has to be checked.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(kPage400), std::string::npos);
  }
  // Only the account added at the start is there; none of the refused forms stored one.
  EXPECT_EQ(value("SELECT count(*) FROM users"), "1");

  // The longest name and company, the shortest password; then the taken address.
  auto ok = b.postForm(url("/signup"), {{"email", "Jo <jo@example.com>"},
                                        {"name", std::string(40, 'n')},
                                        {"company", std::string(50, 'c')},
                                        {"pass", "Abcdef12"}});
  EXPECT_EQ(ok.status, 302);
  // Stored as typed; the mail goes to the bare address.
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE email = 'Jo <jo@example.com>'"), "1");
  EXPECT_NE(mailTo("jo@example.com"), "");
  auto taken = b.postForm(url("/signup"), {{"email", "taken@example.com"}, {"name", "N"}, {"company", "C"}, {"pass", "Abcdef12"}});
  EXPECT_EQ(taken.status, 200);
  EXPECT_NE(taken.body.find(kEmailExistsPage), std::string::npos);
  // The first account and Jo's. The sign-up with the taken address added none.
  EXPECT_EQ(value("SELECT count(*) FROM users"), "2");
}

TEST_F(AccountsProcess, UnknownAddressAnswersLikeWrongPassword) {
  // The service's cost, so that a wrong password costs what it does in service.
  addAccount("ann@example.com", "Secret12", true, 15);
  Browser b;
  // Both answers alike; the unknown address costs bcrypt work too once the
  // dummy hash is ready (made in the background at start).
  auto timed = [&](const std::string& email) {
    // The steady clock is not moved by changes of the system time, which could spoil the
    // comparison.
    auto t0 = std::chrono::steady_clock::now();
    auto r = login(b, email, "Wrong123");
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };
  // Measured once and used as the yardstick for every later attempt.
  auto [wrong, wrongTime] = timed("ann@example.com");
  // Early attempts may answer quickly because the dummy hash is still being made, so the test
  // retries for up to two minutes. If the wrong password took 2 s, an attempt passes once the
  // unknown address takes more than 0.5 s.
  bool slowEnough = eventually([&] {
    auto [unknown, unknownTime] = timed("nobody@example.com");
    EXPECT_EQ(unknown.status, wrong.status);
    // Checked on every attempt, so status and page must match even while the dummy hash is not
    // ready.
    EXPECT_EQ(unknown.body, wrong.body);
    // Without a hash comparison the answer takes a few milliseconds; with one,
    // as long as a wrong password's comparison at the same cost.
    return unknownTime > wrongTime / 4;
  }, std::chrono::seconds(120));
  EXPECT_TRUE(slowEnough);
  // A password that breaks the rule is a bad request, not a failed login.
  EXPECT_NE(login(b, "ann@example.com", "short").body.find(kPage400), std::string::npos);
}

TEST_F(AccountsProcess, PasswordResetByMail) {
  addAccount("ann@example.com", "Secret12");
  Browser b;
  auto f = b.get(url("/forgot"));
  EXPECT_NE(f.body.find("<title>Vantrel - Forgot Password</title>"), std::string::npos);
  // Each round waits for its own mail before the next request, so mail 0 holds the older link and
  // mail 1 the newer.
  for (int i = 0; i < 2; i++) {
    auto r = b.postForm(url("/forgot"), {{"email", "ann@example.com"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(kForgot2Page), std::string::npos);
    ASSERT_NE(mailTo("ann@example.com", i), "");
  }
  std::string first = linkIn(mailTo("ann@example.com", 0), "reset/");
  std::string second = linkIn(mailTo("ann@example.com", 1), "reset/");
  ASSERT_NE(second, "");
  EXPECT_NE(mailTo("ann@example.com", 1).find("Subject: =?UTF-8?B?" + util::Base64Encode("Vantrel Reset Password")),
            std::string::npos);
  // Only the latest link works.
  auto old = b.get(first);
  // A replaced link gets a plain 404 with a short text, not one of the HTML pages.
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(old.body, "Not Found\n");
  auto page = b.get(second);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kResetPage), std::string::npos);
  EXPECT_NE(page.body.find("ann@example.com"), std::string::npos);

  // A refused password does not use up the link: the next request succeeds with the same one.
  EXPECT_NE(b.postForm(second, {{"pass", "weak"}}).body.find(kPage400), std::string::npos);
  auto done = b.postForm(second, {{"pass", "NewPass99"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find(kReset2Page), std::string::npos);
  // Setting a new password does not log the browser in.
  EXPECT_EQ(b.cookie("vnsk"), "");
  // Used once: gone for GET and POST.
  EXPECT_EQ(b.get(second).status, 404);
  EXPECT_EQ(b.postForm(second, {{"pass", "Other999"}}).status, 404);

  // The old password stops working as soon as the new one is stored.
  EXPECT_NE(login(b, "ann@example.com", "Secret12").body.find(kBadLogin), std::string::npos);
  EXPECT_EQ(login(b, "ann@example.com", "NewPass99").status, 302);
}

TEST_F(AccountsProcess, ExpiredResetLink) {
  addAccount("ann@example.com", "Secret12");
  Browser b;
  b.postForm(url("/forgot"), {{"email", "ann@example.com"}});
  std::string link = linkIn(mailTo("ann@example.com"), "reset/");
  ASSERT_NE(link, "");
  // The generation time is moved back instead of waiting, to one minute past 24 hours. The slug
  // itself is untouched, so the 404 can only come from its age. No WHERE is needed with a single
  // account.
  ASSERT_EQ(testsupport::exec_sql(dsn_, "UPDATE users SET reset_slug_gen = now() - interval '24 hours 1 minute'"), "");
  EXPECT_EQ(b.get(link).status, 404);
  auto post = b.postForm(link, {{"pass", "NewPass99"}});
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "Not Found\n");
  // The refused POST must not have changed the password.
  EXPECT_EQ(login(b, "ann@example.com", "Secret12").status, 302);
}

TEST_F(AccountsProcess, ForgotWithUnknownOrBadAddress) {
  Browser b;
  auto unknown = b.postForm(url("/forgot"), {{"email", "nobody@example.com"}});
  EXPECT_NE(unknown.body.find(kForgot2Page), std::string::npos);
  // The page does not tell that the address is unknown; only the event does. It may be stored
  // after the answer, hence the polling.
  EXPECT_TRUE(eventually([&] { return value("SELECT count(*) FROM event_log WHERE evtype = 'user.reset.bademail'") == "1"; }));
  EXPECT_EQ(value("SELECT evdata->>'email' FROM event_log WHERE evtype = 'user.reset.bademail'"), "nobody@example.com");

  // Text that is no address: the same answer, and nothing logged or recorded.
  const std::string forged = "x@example.com\n2026/01/01 00:00:00.000000 forged.cpp:1 FORGED LINE";
  // The first text carries a line break that would start a line of its own in the log if written
  // raw. The second is 100000 bytes long, and a copy of it cut down to 1000 bytes would still be
  // found below.
  for (const std::string& bad : {forged, std::string(100000, 'a')}) {
    auto r = b.postForm(url("/forgot"), {{"email", bad}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(kForgot2Page), std::string::npos);
  }
  // A known-good request after them: once its event is there, theirs would be too.
  b.postForm(url("/forgot"), {{"email", "nobody2@example.com"}});
  // Exactly two: nobody and nobody2. An event from either bad text would raise the count above
  // that.
  EXPECT_TRUE(eventually([&] { return value("SELECT count(*) FROM event_log WHERE evtype = 'user.reset.bademail'") == "2"; }));
  EXPECT_EQ(root_.log().find("FORGED LINE"), std::string::npos);
  EXPECT_EQ(root_.log().find(std::string(1000, 'a')), std::string::npos);
}

TEST_F(AccountsProcess, InvitationBySharing) {
  db::ShareInfo share = shareWith("guest@example.com");
  // Stops the test when sharing failed, since shareWith then returns an empty slug and the link
  // would be meaningless.
  ASSERT_EQ(share.InviteSlug.size(), 22u);
  const std::string link = url("/invite/" + share.InviteSlug);

  Browser b;
  auto page = b.get(link);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Vantrel - Invite Signup</title>"), std::string::npos);
  EXPECT_NE(page.body.find("guest@example.com"), std::string::npos);
  EXPECT_NE(page.body.find("Owner has shared a server with you"), std::string::npos);

  // A refused form leaves the invitation usable; the next request succeeds with the same link.
  EXPECT_NE(b.postForm(link, {{"name", "Gus"}, {"company", ""}, {"pass", "Secret12"}}).body.find(kPage400),
            std::string::npos);
  // The address is the invited one whatever the form says.
  auto in = b.postForm(link, {{"name", "Gus"}, {"company", "Guests"}, {"pass", "Secret12"}, {"email", "x@example.com"}});
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.header("Location"), "/servers");
  // The profile of an invited account: no API key.
  auto prof = b.get(url("/profile"));
  EXPECT_EQ(prof.status, 200);
  EXPECT_NE(prof.body.find("value=\"Gus\""), std::string::npos);
  EXPECT_EQ(prof.body.find("API key"), std::string::npos);
  // An invited account has type 2, where an ordinary sign-up has 1, and is verified at once.
  // coalesce is needed because joining a NULL apikey would turn the whole text into NULL.
  EXPECT_EQ(value("SELECT account_type || '|' || (email_verified_at IS NOT NULL) || '|' || coalesce(apikey, '-') FROM "
                  "users WHERE email = 'guest@example.com'"),
            "2|true|-");
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE email = 'x@example.com'"), "0");
  // The invited account finds the server in the second list of the pair, under the ShareID that
  // sharing returned.
  auto lists = mdb()->GetServersForUser(std::stoll(value("SELECT id FROM users WHERE email = 'guest@example.com'")));
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->second.size(), 1u);
  EXPECT_EQ(lists->second[0].Slug, share.ShareID);

  // Used: 404 for GET and POST.
  for (const char* method : {"GET", "POST"}) {
    // Sent without the browser's cookies, so the 404 comes from the used slug and not from the
    // session of the invited user.
    auto again = testsupport::http_request(method, link, "name=Eve&company=E&pass=Secret12",
                                           {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(again.status, 404) << method;
    EXPECT_EQ(again.body, "404 page not found\n") << method;
  }
}

TEST_F(AccountsProcess, InvitationAfterOrdinarySignupOfTheAddress) {
  db::ShareInfo share = shareWith("guest@example.com");
  // Added after sharing, so the invitation is already open when an account with the same address
  // appears. The invitation must then be refused rather than create a second account.
  addAccount("guest@example.com", "Secret12", false);
  Browser b;
  auto r = b.postForm(url("/invite/" + share.InviteSlug), {{"name", "G"}, {"company", "C"}, {"pass", "Secret12"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(kEmailExistsPage), std::string::npos);
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE email = 'guest@example.com'"), "1");
}

}  // namespace
