// The browser API's account group over real HTTP: quick-view deletion with
// its limit of bad codes, server and account deletion, the password change
// and the verification mail again, with their events, log lines and mails.
#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/loopback.h"
#include "util/log.h"
#include "webapi.h"

namespace {

using namespace webapitest;
using testsupport::LogCapture;

// Adds to the accounts of WebAPITest what the quick-view tests need: a stored quick view and codes
// that are certain to be wrong for it.
class AccountTest : public WebAPITest {
 protected:
  // Stores an empty model, since these tests use only the slug and code. On failure the
  // expectation has already marked the test, and empty keys are returned to avoid reading a failed
  // result.
  db::QuickKeys quickView() {
    statora::Model m;
    auto q = mdb_->QuickInsert(&m);
    EXPECT_TRUE(q.ok());
    return q.ok() ? *q : db::QuickKeys{};
  }
  // Gives a five-digit code that differs from the right one for each i from 0 to 99998. The sum
  // wraps at 100000 and is padded with zeros: "99999" with i = 0 gives "00000", and "00041" with i
  // = 2 gives "00044". The modulo also keeps the length at five or less, so the padding count
  // cannot go below zero.
  static std::string otherCode(const std::string& code, int i = 0) {
    std::string c = std::to_string((std::stoi(code) + 1 + i) % 100000);
    return std::string(5 - c.size(), '0') + c;
  }
};

TEST_F(AccountTest, DeleteQuickWithTheRightCodeAndAWrongOne) {
  auto q = quickView();
  LogCapture log;
  auto bad = call("deletequick", json{{"slug", q.Slug}, {"code", otherCode(q.Code)}}, "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body), json::object());
  auto lines = log.with("bad delete attempt from ip=[127.0.0.1] slug=[" + q.Slug + "] code=[");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  // The attempted code must not be readable in the log. The event checked next holds it in masked
  // form too.
  EXPECT_EQ(lines[0].find(otherCode(q.Code)), std::string::npos) << lines[0];
  EXPECT_EQ(lastEvent("quickdelete.fail"), (json{{"type", "quickdelete.fail"},
                                                 {"level", "warn"},
                                                 {"ip", "127.0.0.1"},
                                                 {"slug", q.Slug},
                                                 {"code", util::log::mask(otherCode(q.Code))}}));
  EXPECT_EQ(sqlCount("quick WHERE slug = '" + q.Slug + "'"), 1);

  // Sent with B's session, while the failed attempt had none. The code decides, and being logged
  // in as some user does not get in the way.
  auto ok = call("deletequick", json{{"slug", q.Slug}, {"code", q.Code}}, B.cookie);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(sqlCount("quick WHERE slug = '" + q.Slug + "'"), 0);
  EXPECT_EQ(lastEvent("quickdelete.ok"), (json{{"type", "quickdelete.ok"}, {"ip", "127.0.0.1"}, {"slug", q.Slug}}));
  // Gone: the same code is now a bad one.
  EXPECT_EQ(call("deletequick", json{{"slug", q.Slug}, {"code", q.Code}}, "").status, 400);
}

TEST_F(AccountTest, DeleteQuickRefusesASlugAfterTenBadCodes) {
  auto q = quickView(), other = quickView();
  // Ten different wrong codes, from the right one plus 1 to plus 10, each still answered as an
  // ordinary bad code. Fatal on a mismatch, because the rest of the test depends on exactly ten
  // failures being counted.
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(call("deletequick", json{{"slug", q.Slug}, {"code", otherCode(q.Code, i)}}, "").status, 400) << i;
  // Opened after the ten failures, so the log holds only what the eleventh attempt writes.
  LogCapture log;
  // This attempt carries the right code and is refused all the same, so the limit has to be
  // applied before a matching code can delete anything.
  auto r = call("deletequick", json{{"slug", q.Slug}, {"code", q.Code}}, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(sqlCount("quick WHERE slug = '" + q.Slug + "'"), 1);
  EXPECT_EQ(log.with("too many bad delete attempts, refused: ip=[127.0.0.1] slug=[" + q.Slug + "]").size(), 1u)
      << log.text();
  EXPECT_EQ(sqlCount("event_log WHERE evtype = 'quickdelete.fail'"), 10);  // the refused one writes none
  // Another quick view is not touched.
  EXPECT_EQ(call("deletequick", json{{"slug", other.Slug}, {"code", other.Code}}, "").status, 200);
}

TEST_F(AccountTest, DeleteServerOwnAndNotOwn) {
  LogCapture log;
  auto r = call("deleteserver", json{{"server", "beta"}}, A.cookie);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sqlCount("servers WHERE id = " + std::to_string(beta_)), 0);
  EXPECT_EQ(log.with("DeleteServer: started delete of user=[" + std::to_string(A.id) + "] server=[beta]").size(), 1u);
  EXPECT_EQ(log.with("DeleteServer: finished, took ").size(), 1u) << log.text();
  json ev = lastEvent("server.delete");
  EXPECT_EQ(ev["userid"], A.id);
  EXPECT_EQ(ev["server"], "beta");
  // The time taken varies from run to run, so only its form is checked, and the event is compared
  // field by field instead of as a whole.
  EXPECT_TRUE(ev["elapsed"].is_string() && !ev["elapsed"].get<std::string>().empty()) << ev;

  // "alpha" is shared with B, but not B's own; "beta" is gone.
  for (auto [who, server] : {std::pair{B, shareB}, std::pair{B, std::string("alpha")}, std::pair{A, std::string("beta")}}) {
    SCOPED_TRACE(who.name + " " + server);
    // Each round expects exactly one line, so the lines of the round before have to go.
    log.clear();
    auto bad = call("deleteserver", json{{"server", server}}, who.cookie);
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(log.with("bad server delete attempt from ip=127.0.0.1").size(), 1u) << log.text();
    // The event keeps the server as the caller sent it, be it a share id or a name. A share id,
    // another user's server name and a deleted name all get the same 404.
    EXPECT_EQ(lastEvent("server.delete.fail"), (json{{"type", "server.delete.fail"},
                                                     {"userid", who.id},
                                                     {"server", server},
                                                     {"ip", "127.0.0.1"}}));
  }
  EXPECT_EQ(sqlCount("servers WHERE id = " + std::to_string(alpha_)), 1);
}

TEST_F(AccountTest, UpdatePasswordChecksTheOldOne) {
  LogCapture log;
  // The new password is the one accepted further down, so the refusal here is due to the old
  // password alone.
  auto bad = call("updatepassword", json{{"oldpass", "Wrong-pass1"}, {"newpass", "NewPass123"}}, B.cookie);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(log.with("UpdatePassword failed for user id=" + std::to_string(B.id) + " from ip=127.0.0.1, bcrypt failed: ")
                .size(),
            1u)
      << log.text();
  EXPECT_EQ(lastEvent("user.password.update-fail"),
            (json{{"type", "user.password.update-fail"}, {"userid", B.id}, {"ip", "127.0.0.1"}}));
  // Comparing with the fixture's exact hash shows that the row was not rewritten; hashing the same
  // password again would give another salt.
  EXPECT_EQ(sqlValue("SELECT password FROM users WHERE id = " + std::to_string(B.id)), hash_);

  auto ok = call("updatepassword", json{{"oldpass", kPass}, {"newpass", "NewPass123"}}, B.cookie);
  EXPECT_EQ(ok.status, 200);
  const std::string stored = sqlValue("SELECT password FROM users WHERE id = " + std::to_string(B.id));
  EXPECT_TRUE(util::bcrypt::CompareHashAndPassword(stored, "NewPass123").ok());
  // The bcrypt prefix names the variant and the cost: new passwords are stored with cost 15,
  // whereas the fixture hashes with cost 4 to keep the tests quick.
  EXPECT_EQ(stored.substr(0, 7), "$2b$15$");
  EXPECT_EQ(lastEvent("user.password.update"),
            (json{{"type", "user.password.update"}, {"userid", B.id}, {"ip", "127.0.0.1"}}));
  EXPECT_EQ(log.with("password updated successfully for user id [" + std::to_string(B.id) + "]").size(), 1u);
  // The session stays.
  EXPECT_EQ(call("getsharinginfo", json{{"server", shareB}}, B.cookie).status, 200);
}

TEST_F(AccountTest, DeleteUserNeedsThePasswordAndTakesWhatHangsOnIt) {
  auto bad = call("deleteuser", json{{"reason", "bye"}, {"password", "Wrong-pass1"}}, A.cookie);
  EXPECT_EQ(bad.status, 400);
  // The comparison covers the whole event, so the reason sent with a failed attempt must not be
  // recorded.
  EXPECT_EQ(lastEvent("user.delete.fail"),
            (json{{"type", "user.delete.fail"}, {"userid", A.id}, {"ip", "127.0.0.1"}, {"email", A.email}}));
  EXPECT_EQ(sqlCount("users WHERE id = " + std::to_string(A.id)), 1);

  // A reason far over the limit, cut where no character is split: "a" and
  // then two-byte characters.
  std::string reason = "a";
  // Each round adds one two-byte character, which makes 1 + 1500 * 2 = 3001 bytes.
  for (int i = 0; i < 1500; i++) reason += "\xc3\xa9";
  LogCapture log;
  auto ok = call("deleteuser", json{{"reason", reason}, {"password", kPass}}, A.cookie);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(log.with("user deleted: id=[" + std::to_string(A.id) + "] name=[Ann] email=[ann@example.com] company=[Co] "
                     "ip=[127.0.0.1]")
                .size(),
            1u)
      << log.text();
  json ev = lastEvent("user.delete");
  ASSERT_TRUE(ev.is_object());
  // 999 bytes are the "a" and 499 whole characters (1 + 499 * 2). A cut at 1000 would keep half of
  // the next character and leave invalid UTF-8 in the event.
  EXPECT_EQ(ev["reason"].get<std::string>(), reason.substr(0, 999));
  EXPECT_EQ(ev["name"], "Ann");
  EXPECT_EQ(ev["email"], A.email);
  EXPECT_EQ(ev["company"], "Co");
  EXPECT_EQ(ev["userid"], A.id);
  EXPECT_EQ(ev["ip"], "127.0.0.1");
  EXPECT_EQ(sqlCount("users WHERE id = " + std::to_string(A.id)), 0);
  // Both servers in the fixture belong to A, so the table must be empty. The shares checked next
  // hang on "alpha" and go with it, although the accounts that received them remain.
  EXPECT_EQ(sqlCount("servers"), 0);
  EXPECT_EQ(sqlCount("server_shares"), 0);
  // The session went with the account.
  EXPECT_EQ(call("queryts", json{{"series", {{{"server", "alpha"}, {"qual", ""}, {"metric", 1}}}}, {"from", 1718281500},
                                 {"to", 1718281500}},
                 A.cookie)
                .status,
            403);
}

TEST_F(AccountTest, DeleteUserRemovesTheSharesItReceived) {
  // An empty reason is accepted; only the password is needed.
  auto r = call("deleteuser", json{{"reason", ""}, {"password", kPass}}, B.cookie);
  EXPECT_EQ(r.status, 200);
  // B's own share goes, but the server and D's share belong to A's side and must survive the
  // deletion of a mere recipient.
  EXPECT_EQ(sqlCount("server_shares WHERE id = '" + shareB + "'"), 0);
  EXPECT_EQ(sqlCount("server_shares WHERE id = '" + shareD + "'"), 1);
  EXPECT_EQ(sqlCount("servers WHERE id = " + std::to_string(alpha_)), 1);
}

TEST_F(AccountTest, ResendVerificationEmailMailsTheStoredOrANewLink) {
  startSmtp();
  // startSmtp may skip or fail, and that only returns from the helper, so the test has to leave by
  // itself.
  if (IsSkipped() || HasFailure()) return;
  // Sets up both cases: B has a link stored that must be sent again unchanged, while C has none
  // and needs a new one.
  sql("UPDATE users SET email_verify_slug = 'StoredVerifySlug012345' WHERE id = " + std::to_string(B.id));
  sql("UPDATE users SET email_verify_slug = NULL WHERE id = " + std::to_string(C.id));
  LogCapture log;
  // The operation takes what it needs from the session, so an empty body works as well as the
  // empty object sent for C.
  EXPECT_EQ(callRaw("resendverificationemail", "", B.cookie).status, 200);
  EXPECT_EQ(callRaw("resendverificationemail", "{}", C.cookie).status, 200);
  // Read back from the table because the slug in C's mail must be the stored one, or the link
  // would match no account.
  const std::string made = sqlValue("SELECT email_verify_slug FROM users WHERE id = " + std::to_string(C.id));
  ASSERT_EQ(made.size(), 22u);

  auto got = mails(2);
  // Fatal because the loop below indexes both mails.
  ASSERT_EQ(got.size(), 2u);
  struct Want {
    std::string to, name, slug;
  } want[] = {{B.email, "Bob", "StoredVerifySlug012345"}, {C.email, "Cat", made}};
  // Mails are matched by position. That holds because sending is part of the request, as the 500
  // for a failed send in the next test shows, so B's mail is delivered before C's call begins.
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(want[i].to);
    EXPECT_EQ(got[i].rcptTo, std::vector<std::string>{want[i].to});
    EXPECT_EQ(got[i].subject, "Vantrel Email Verification");
    EXPECT_NE(got[i].html.find("Hi " + want[i].name + ","), std::string::npos) << got[i].html;
    EXPECT_NE(got[i].html.find("http://127.0.0.1/verify/" + want[i].slug), std::string::npos) << got[i].html;
    EXPECT_EQ(log.with("sent email verification email to " + want[i].to).size(), 1u) << log.text();
  }
}

TEST_F(AccountTest, ResendVerificationEmailFailsWithTheMail) {
  util::Config cfg = g_.config.Get();
  cfg.SMTP.Server = "127.0.0.1:" + std::to_string(testsupport::free_tcp_port());  // nobody listens
  cfg.SMTP.From = "noreply@example.com";
  // Replaced while the front end is already running, so the handler has to read the mail settings
  // at the time of the call.
  g_.config.Set(cfg);
  LogCapture log;
  // A mail that cannot be sent is reported to the caller and not just logged, so the user is not
  // left waiting for it.
  EXPECT_EQ(callRaw("resendverificationemail", "", B.cookie).status, 500);
  EXPECT_EQ(log.with("email verify: send failed: ").size(), 1u) << log.text();
}

}  // namespace
