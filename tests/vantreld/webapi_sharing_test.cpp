// The browser API's sharing group over real HTTP: shares with the mails as
// they arrive at the loopback SMTP server, the sharing answer for owner and
// receiver, unsharing and the invitation mailed again.
#include <gtest/gtest.h>

#include "support/logcap.h"
#include "util/log.h"
#include "webapi.h"

namespace {

using namespace webapitest;
using testsupport::LogCapture;

// The fixture adds a mail server to the base setup, so that a test can follow one request through
// its answer, the stored share, the event, the log and the mail.
class SharingTest : public WebAPITest {
 protected:
  void SetUp() override {
    WebAPITest::SetUp();
    // Without a working base setup there is no point in starting the mail server.
    if (IsSkipped() || HasFailure()) return;
    startSmtp();
  }
  // The invitation slug of the share for the address; "" when it has none.
  std::string inviteSlugOf(const std::string& email) {
    // COALESCE turns a NULL slug into an empty string, so a share without an invitation can be
    // checked by its length of 0.
    return sqlValue("SELECT COALESCE(invite_slug, '') FROM server_shares WHERE receiver_email = '" + email + "'");
  }
};

TEST_F(SharingTest, ShareServerInvitesOrNotifies) {
  // The code in the answer tells the two outcomes apart: 1 when an invitation goes out, 2 when the
  // address already has an account.
  struct Case {
    std::string email;
    int64_t code;
    bool invite;
  } cases[] = {
      {"new@example.com", 1, true},  // no account: invitation
      {C.email, 2, false},           // an account: notice
  };
  // The index is needed because mails pile up across the cases: after case i there are i + 1 of
  // them, and the newest is at position i.
  for (size_t i = 0; i < 2; i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.email);
    LogCapture log;
    auto r = call("shareserver", json{{"server", "alpha"}, {"email", c.email}}, A.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(json::parse(r.body), (json{{"code", c.code}}));
    const std::string slug = inviteSlugOf(c.email);
    // An invitation slug has 22 characters, while a share with an account holder has none.
    EXPECT_EQ(slug.size(), c.invite ? 22u : 0u) << slug;
    // The answer carries nothing but the code, so the share's id is fetched from the table for the
    // event check.
    const std::string shareID = sqlValue("SELECT id FROM server_shares WHERE receiver_email = '" + c.email + "'");
    // The event holds the slug only in masked form, because the full slug is what opens the
    // invitation link.
    EXPECT_EQ(lastEvent("sharedservers.add"), (json{{"type", "sharedservers.add"},
                                                    {"ip", "127.0.0.1"},
                                                    {"userid", A.id},
                                                    {"server", "alpha"},
                                                    {"email", c.email},
                                                    {"shareid", shareID},
                                                    {"inviteslug", util::log::mask(slug)}}));
    auto got = mails(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    const auto& m = got[i];
    // The owner gets a copy, so both addresses must be in the envelope as well as the owner in the
    // Cc header.
    EXPECT_EQ(m.rcptTo, (std::vector<std::string>{c.email, A.email}));
    EXPECT_NE(m.headers.find("Cc: <" + A.email + ">"), std::string::npos) << m.headers;
    EXPECT_EQ(m.subject, "A Vantrel server has been shared with you");
    EXPECT_NE(m.html.find("Ann has shared the PostgreSQL server <b>alpha</b>"), std::string::npos) << m.html;
    EXPECT_NE(m.html.find("http://127.0.0.1/login"), std::string::npos) << m.html;
    if (c.invite) EXPECT_NE(m.html.find("http://127.0.0.1/invite/" + slug), std::string::npos) << m.html;
    if (!c.invite) EXPECT_NE(m.html.find("It is now in your list of servers"), std::string::npos) << m.html;
    // The log line may be written only after the mail has arrived, so the test polls for it
    // instead of checking once.
    EXPECT_TRUE(vtproc::eventually([&] { return log.with("sent server share email to " + c.email).size() == 1; }))
        << log.text();
  }
}

TEST_F(SharingTest, ShareServerWithAccessAlreadyOrAnUnknownServer) {
  // The fixture already holds shares and may hold events, so the test compares with the counts
  // from before and not with zero.
  const auto sharesBefore = sqlCount("server_shares");
  const auto eventsBefore = events().size();
  // Sharing with someone who has access already is no error: it answers 200 with code 3. A server
  // that is not the caller's own answers 400 with code 0.
  struct Case {
    std::string server, email;
    int status;
    int64_t code;
  } cases[] = {
      {"alpha", A.email, 200, 3},   // the owner's own address
      {"alpha", B.email, 200, 3},   // shared with it already
      {"nope", C.email, 400, 0},    // no such own server
      {shareB, C.email, 400, 0},    // a share id is not an own server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.email);
    LogCapture log;
    auto r = call("shareserver", json{{"server", c.server}, {"email", c.email}}, A.cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), (json{{"code", c.code}}));
    if (c.status == 400)
      EXPECT_EQ(log.with("share server: unknown server '" + c.server + "', user " + std::to_string(A.id)).size(), 1u)
          << log.text();
  }
  EXPECT_EQ(sqlCount("server_shares"), sharesBefore);
  // None of the four requests may leave an event, not even the two that answered 200.
  EXPECT_EQ(events().size(), eventsBefore);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a mail would be under way by now
  EXPECT_TRUE(smtp_.mails().empty());
}

TEST_F(SharingTest, ShareServerTemplateFailureKeepsTheShare) {
  auto empty = std::make_shared<util::TemplateDir>();
  // With no template to render, the request fails at the mail, after the share has been stored.
  g_.mailTemplates = empty;  // no templates at all
  LogCapture log;
  auto r = call("shareserver", json{{"server", "alpha"}, {"email", "new@example.com"}}, A.cookie);
  EXPECT_EQ(r.status, 500);
  // The code still says 1 despite the status 500, since the share and its invitation were made
  // before the mail failed.
  EXPECT_EQ(json::parse(r.body), (json{{"code", 1}}));
  EXPECT_EQ(log.with("server share email: render failed: ").size(), 1u) << log.text();
  EXPECT_EQ(sqlCount("server_shares WHERE receiver_email = 'new@example.com'"), 1);
}

TEST_F(SharingTest, GetSharingInfoForOwnerAndReceiver) {
  auto own = call("getsharinginfo", json{{"server", "alpha"}}, A.cookie);
  ASSERT_EQ(own.status, 200) << own.body;
  auto shares = json::parse(own.body);
  // The owner's answer lists the shares, while the owner's name and address are kept for the
  // receiver's answer.
  EXPECT_FALSE(shares.contains("ownername"));
  ASSERT_EQ(shares["shares"].size(), 2u) << own.body;
  // The answer promises no order here, so the shares are looked up by slug.
  std::map<std::string, json> bySlug;
  for (const auto& s : shares["shares"]) bySlug[s["slug"]] = s;
  EXPECT_EQ(bySlug[shareB], (json{{"slug", shareB}, {"recvemail", B.email}, {"recvname", "Bob"}, {"active", true}}));
  EXPECT_EQ(bySlug[shareD], (json{{"slug", shareD}, {"recvemail", D.email}, {"recvname", "Dan"}, {"active", true}}));

  auto none = call("getsharinginfo", json{{"server", "beta"}}, A.cookie);
  EXPECT_EQ(none.status, 200);
  // A server without shares gives an empty object, not an object with an empty list.
  EXPECT_EQ(json::parse(none.body), json::object());

  for (const auto& [who, slug] : {std::pair{B, shareB}, std::pair{D, shareD}}) {
    auto recv = call("getsharinginfo", json{{"server", slug}}, who.cookie);
    EXPECT_EQ(recv.status, 200);
    // The whole object is compared, so a receiver that was also told about the other shares would
    // fail the test.
    EXPECT_EQ(json::parse(recv.body), (json{{"ownername", "Ann"}, {"owneremail", A.email}}));
  }

  // An unverified receiver does not see the share.
  sql("UPDATE users SET email_verified_at = NULL WHERE id = " + std::to_string(B.id));
  LogCapture log;
  // The same request by B succeeded in the loop above, so the 500 comes from the missing
  // verification alone.
  auto unverified = call("getsharinginfo", json{{"server", shareB}}, B.cookie);
  EXPECT_EQ(unverified.status, 500);
  EXPECT_EQ(json::parse(unverified.body), json::object());
  EXPECT_EQ(log.with("error while getting ssinfo userid=" + std::to_string(B.id)).size(), 1u) << log.text();
}

TEST_F(SharingTest, UnshareServerEndsTheReceiversView) {
  // The owner names the share by its slug alone, with no server in the request.
  auto r = call("unshareserver", json{{"slug", shareB}}, A.cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(lastEvent("sharedservers.remove"),
            (json{{"type", "sharedservers.remove"}, {"ip", "127.0.0.1"}, {"userid", A.id}, {"slug", shareB}}));
  // The receiver's request now fails as it would for a server never shared with it.
  EXPECT_EQ(call("getsharinginfo", json{{"server", shareB}}, B.cookie).status, 500);

  LogCapture log;
  // Removing the same share twice is an error and not a silent success, because the second call
  // finds nothing to remove.
  EXPECT_EQ(call("unshareserver", json{{"slug", shareB}}, A.cookie).status, 500);
  EXPECT_EQ(log.with("unshare server: db failed: ").size(), 1u) << log.text();
}

TEST_F(SharingTest, ResendInviteOnlyForAnOpenInvitation) {
  // Creating the share directly in storage sends no mail, so the first mail to arrive is the one
  // sent by the request below.
  auto share = mdb_->ShareServer(A.id, "alpha", "eve@example.com");
  ASSERT_TRUE(share.ok());
  LogCapture log;
  auto r = call("resendinvite", json{{"slug", share->ShareID}}, A.cookie);
  EXPECT_EQ(r.status, 200);
  auto got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  // As with the first invitation, the owner is a recipient too.
  EXPECT_EQ(got[0].rcptTo, (std::vector<std::string>{"eve@example.com", A.email}));
  EXPECT_EQ(got[0].subject, "A Vantrel server has been shared with you");
  EXPECT_NE(got[0].html.find("http://127.0.0.1/invite/" + share->InviteSlug), std::string::npos) << got[0].html;
  EXPECT_EQ(got[0].html.find("/login"), std::string::npos) << got[0].html;  // no login link here
  EXPECT_TRUE(vtproc::eventually(
      [&] { return log.with("resent server share invite email to eve@example.com").size() == 1; }))
      << log.text();

  // B had an account when it got its share; D accepted its invitation.
  for (const auto& slug : {shareB, shareD}) {
    SCOPED_TRACE(slug);
    // A share of the caller's own without an open invitation answers 400, whereas another
    // account's share, tried below, answers 500.
    EXPECT_EQ(call("resendinvite", json{{"slug", slug}}, A.cookie).status, 400);
  }
  // Another's share.
  EXPECT_EQ(call("resendinvite", json{{"slug", share->ShareID}}, C.cookie).status, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a mail would be under way by now
  // Still the single mail from the resend that worked, so the three refused calls sent nothing.
  EXPECT_EQ(smtp_.mails().size(), 1u);
}

}  // namespace
