/*
 * Exercises the account calls of the main database, from sign-up and invitations through updates,
 * password reset and verification to deletion, and checks what each leaves in the tables. Time
 * limits are tested by moving stored times into the past with SQL, not by waiting. Shares are
 * inserted by SQL too, which skips the checks made when a server is shared. Tests of logging
 * create a LogCapture just before the calls in question, so that lines from the setup are not
 * counted.
 */
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/maindb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// No users are added up front, so the row counts in the tests cover just the accounts each test
// makes.
class UsersTest : public testsupport::MainDBTest {
 protected:
  int64_t addUser(const std::string& email, const std::string& apikey = "") {
    auto id = mdb_->UserAdd("Name " + email, email, "Co", "hash-" + email,
                            apikey.empty() ? "key-" + email : apikey, "verify-" + email);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
  // Stores an open invitation without looking at the receiver. The address may already have an
  // account or even be the owner's, which the invitation tests make use of.
  void share(const std::string& id, int64_t server, const std::string& email, const std::string& invite) {
    sql("INSERT INTO server_shares (id, server_id, receiver_email, invite_slug) VALUES ('" + id + "', " +
        std::to_string(server) + ", '" + email + "', '" + invite + "')");
  }
};

TEST_F(UsersTest, AddThenGetAndProfile) {
  auto id = mdb_->UserAdd("Ann", "ann@example.com", "Acme", "hash1", "apikey1", "vslug1");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_GT(*id, 0);

  auto login = mdb_->UserGet("ann@example.com");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->ID, *id);
  EXPECT_EQ(login->Password, "hash1");
  auto enc = mdb_->UserGetEncoded(*id);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, "hash1");

  auto p = mdb_->UserGetProfile(*id);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Email, "ann@example.com");
  EXPECT_EQ(p->Name, "Ann");
  EXPECT_EQ(p->Company, "Acme");
  EXPECT_EQ(p->APIKey, "apikey1");
  // A plain sign-up starts with weekly mail on, the address unverified and account type 1. An
  // invited account gets type 2.
  EXPECT_TRUE(p->WeeklyUpdate);
  EXPECT_FALSE(p->EmailVerifiedAt.has_value());
  EXPECT_EQ(p->EmailVerifySlug, "vslug1");
  EXPECT_EQ(p->AccountType, 1);
  auto type = mdb_->UserGetAccountType(*id);
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, 1);
}

TEST_F(UsersTest, TakenAddressGivesEmailExists) {
  int64_t first = addUser("bob@example.com");
  ASSERT_GT(first, 0);
  LogCapture log;
  // Same address; then a clash of API key under another address.
  auto dup = mdb_->UserAdd("B", "bob@example.com", "Co", "h", "other-key", "other-slug");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().is(db::ErrEmailExists));
  auto dupKey = mdb_->UserAdd("B", "bob2@example.com", "Co", "h", "key-bob@example.com", "slug-2");
  // The address is new here and only the key is taken, yet the error is the same. ErrEmailExists
  // therefore stands for any of these uniqueness failures and does not prove that the address is
  // in use.
  ASSERT_FALSE(dupKey.ok());
  EXPECT_TRUE(dupKey.error().is(db::ErrEmailExists));
  EXPECT_EQ(sqlCount("users"), 1);
  // The failure lines carry the server's message only, never the key.
  EXPECT_EQ(log.with("db.MainDQL.userAdd: query row failed: ERROR: duplicate key value").size(), 2u) << log.text();
  // PostgreSQL puts the clashing value into the detail of a unique violation, so logging that
  // detail would give away the key.
  EXPECT_EQ(log.text().find("key-bob@example.com"), std::string::npos);

  // Letter case makes another address.
  auto upper = mdb_->UserAdd("B", "Bob@example.com", "Co", "h", "k3", "s3");
  ASSERT_TRUE(upper.ok()) << upper.error().message();
  // Both "bob" and "Bob" are stored by now, and "BOB" still matches neither: lookup respects
  // letter case just as sign-up does.
  auto miss = mdb_->UserGet("BOB@example.com");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().is(db::ErrNoRows));
}

TEST_F(UsersTest, EmptyCompanyIsACheckViolationNotEmailExists) {
  auto id = mdb_->UserAdd("C", "c@example.com", "", "h", "k", "s");
  ASSERT_FALSE(id.ok());
  EXPECT_FALSE(id.error().is(db::ErrEmailExists));
  // 23514 is a check violation. It must keep its own code, or a missing company would be reported
  // to the user as a taken address.
  EXPECT_EQ(id.error().code(), "23514");
  EXPECT_EQ(sqlCount("users"), 0);
}

TEST_F(UsersTest, InvitationCreatesAVerifiedAccountAndClosesTheInvitation) {
  int64_t owner = addUser("owner@example.com");
  int64_t srv = addServer(owner, "db1");
  // The guest has no account yet; the slug "invite-1" is what links the coming sign-up to this
  // share.
  share("share1", srv, "guest@example.com", "invite-1");

  auto info = mdb_->InviteInfo("invite-1");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Email, "guest@example.com");
  EXPECT_EQ(info->OwnerName, "Name owner@example.com");

  auto id = mdb_->UserAddByInvite("Guest", info->Email, "G Co", "ghash", "invite-1", "gverify");
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto p = mdb_->UserGetProfile(*id);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->AccountType, 2);
  EXPECT_EQ(p->APIKey, "");
  ASSERT_TRUE(p->EmailVerifiedAt.has_value());
  // Exact equality needs one and the same instant for both columns. A second reading of the clock
  // would differ by some microseconds.
  EXPECT_EQ(sqlValue("SELECT email_verified_at = created FROM users WHERE id=" + std::to_string(*id)), "t");
  // Accepting marks the share row and does not delete it, since the row is still what gives the
  // guest access. The mark is what closes the invitation for the lookup below.
  EXPECT_EQ(sqlValue("SELECT accepted_at IS NOT NULL FROM server_shares WHERE id='share1'"), "t");

  auto again = mdb_->InviteInfo("invite-1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(db::ErrNoRows));
  // Accounts without an API key coexist.
  share("share2", srv, "guest2@example.com", "invite-2");
  // API keys are unique, so this second sign-up would fail if a missing key counted as a value of
  // its own.
  EXPECT_TRUE(mdb_->UserAddByInvite("G2", "guest2@example.com", "Co", "h", "invite-2", "v2").ok());
}

TEST_F(UsersTest, InvitationErrorsLeaveNoAccount) {
  int64_t owner = addUser("owner@example.com");
  int64_t srv = addServer(owner, "db1");
  share("share1", srv, "owner@example.com", "invite-1");

  // No share carries the slug: the row count error undoes the new account.
  LogCapture log;
  auto unknown = mdb_->UserAddByInvite("X", "x@example.com", "Co", "h", "no-such-invite", "v");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(db::ErrUnexpectedRowCount));
  EXPECT_EQ(sqlCount("users WHERE email='x@example.com'"), 0);
  // The single line comes from accepting the invitation, not from adding the user, so the account
  // had been inserted before the failure and was then rolled back. The space at the end belongs to
  // the logged text.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"db.MainDQL.inviteAccept: got 0 rows, expected 1: inviteSlug=******** "});

  // The receiver already has an account: the invitation stays open.
  auto taken = mdb_->UserAddByInvite("O", "owner@example.com", "Co", "h", "invite-1", "v");
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().is(db::ErrEmailExists));
  // The invitation can still be read, so the failed sign-up has not marked it as accepted.
  EXPECT_TRUE(mdb_->InviteInfo("invite-1").ok());

  auto info = mdb_->InviteInfo("no-such-invite");
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().is(db::ErrNoRows));
}

TEST_F(UsersTest, UpdatesOfProfilePasswordAndKey) {
  int64_t id = addUser("p@example.com");
  ASSERT_TRUE(mdb_->UserUpdateProfile(id, "New Name", "New Co", false).ok());
  ASSERT_TRUE(mdb_->UserUpdatePassword(id, "hash2").ok());
  ASSERT_TRUE(mdb_->UserUpdateAPIKey(id, "key2").ok());
  auto p = mdb_->UserGetProfile(id);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Name, "New Name");
  EXPECT_EQ(p->Company, "New Co");
  EXPECT_FALSE(p->WeeklyUpdate);
  EXPECT_EQ(p->APIKey, "key2");
  EXPECT_EQ(*mdb_->UserGetEncoded(id), "hash2");

  // An unknown uid changes nothing and says so.
  for (const auto& err : {mdb_->UserUpdateProfile(id + 100, "n", "c", true),
                          mdb_->UserUpdatePassword(id + 100, "h"), mdb_->UserUpdateAPIKey(id + 100, "k"),
                          mdb_->UserSetEmailVerifySlug(id + 100, "s"), mdb_->UserDelete(id + 100)}) {
    // The braces run all five calls before the first check. The database holds one account, so id
    // + 100 matches no row and each call reports zero rows instead of passing in silence.
    EXPECT_TRUE(err.is(db::ErrUnexpectedRowCount)) << err.message();
  }
  // A lookup of an unknown uid gives the no-rows error.
  EXPECT_TRUE(mdb_->UserGetProfile(id + 100).error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->UserGetEncoded(id + 100).error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->UserGetAccountType(id + 100).error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->UserGet("nobody@example.com").error().is(db::ErrNoRows));
  EXPECT_EQ(sqlCount("users"), 1);
}

TEST_F(UsersTest, PasswordResetWindowAndSingleUse) {
  int64_t id = addUser("r@example.com");
  // An unknown address is an ok result holding false, not an error. A caller has to read the value
  // to learn whether a slug was stored.
  auto found = mdb_->UserUpdateResetSlug("nobody@example.com", "slug0");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_EQ(sqlCount("users WHERE reset_slug IS NOT NULL"), 0);

  // A second request replaces the first slug.
  ASSERT_TRUE(*mdb_->UserUpdateResetSlug("r@example.com", "slug1"));
  ASSERT_TRUE(*mdb_->UserUpdateResetSlug("r@example.com", "slug2"));
  // The limit comes from the clock of the test, the stored time from the clock of the database.
  // The cases below stay an hour away from 24 on either side, so a small difference between the
  // clocks does no harm.
  auto notBefore = std::chrono::system_clock::now() - 24h;
  EXPECT_TRUE(mdb_->UserGetResetSlug("slug1", notBefore).error().is(db::ErrNoRows));
  auto email = mdb_->UserGetResetSlug("slug2", notBefore);
  ASSERT_TRUE(email.ok());
  EXPECT_EQ(*email, "r@example.com");

  // Stored 23 hours ago: found; 25 hours ago: not.
  sql("UPDATE users SET reset_slug_gen = now() - interval '23 hours'");
  EXPECT_TRUE(mdb_->UserGetResetSlug("slug2", notBefore).ok());
  sql("UPDATE users SET reset_slug_gen = now() - interval '25 hours'");
  EXPECT_TRUE(mdb_->UserGetResetSlug("slug2", notBefore).error().is(db::ErrNoRows));
  // Brings the slug back inside the window, so that the failed lookup at the end can only be due
  // to its use and not to its age.
  sql("UPDATE users SET reset_slug_gen = now()");

  auto done = mdb_->UserResetPass("slug2", "newhash");
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  EXPECT_EQ(*mdb_->UserGetEncoded(id), "newhash");
  // The first reset used up the slug. The second finds no row, which again is ok with false, and
  // the password stays "newhash".
  done = mdb_->UserResetPass("slug2", "otherhash");
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_EQ(*mdb_->UserGetEncoded(id), "newhash");
  EXPECT_TRUE(mdb_->UserGetResetSlug("slug2", notBefore).error().is(db::ErrNoRows));
}

TEST_F(UsersTest, EmailVerification) {
  int64_t id = addUser("v@example.com");
  EXPECT_TRUE(mdb_->UserSetEmailVerified("no-such-slug").is(db::ErrUnexpectedRowCount));
  ASSERT_TRUE(mdb_->UserSetEmailVerifySlug(id, "vs-new").ok());
  // Setting a new slug replaces the one from sign-up, so the older link no longer verifies
  // anything.
  EXPECT_TRUE(mdb_->UserSetEmailVerified("verify-v@example.com").is(db::ErrUnexpectedRowCount));
  ASSERT_TRUE(mdb_->UserSetEmailVerified("vs-new").ok());
  auto p = mdb_->UserGetProfile(id);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->EmailVerifiedAt.has_value());
  // Verifying does not clear the slug. That is why the second use below still finds the account.
  EXPECT_EQ(p->EmailVerifySlug, "vs-new");
  // Used again it succeeds and moves the time forward.
  sql("UPDATE users SET email_verified_at = now() - interval '1 day'");
  ASSERT_TRUE(mdb_->UserSetEmailVerified("vs-new").ok());
  auto p2 = mdb_->UserGetProfile(id);
  ASSERT_TRUE(p2.ok());
  // The SQL above moved the time back by a day. Had the second use not written it anew, it would
  // lie about 24 hours before the first value; the one hour of slack only absorbs small
  // differences.
  EXPECT_GT(*p2->EmailVerifiedAt, *p->EmailVerifiedAt - 1h);
}

TEST_F(UsersTest, DeleteRemovesTheAccountItsServersAndShares) {
  int64_t victim = addUser("victim@example.com");
  // Received shares are deleted only for a verified address. Without this line "ra" and "rb" would
  // survive the deletion.
  sql("UPDATE users SET email_verified_at = now() WHERE id = " + std::to_string(victim));
  int64_t a = addUser("a@example.com");
  int64_t b = addUser("b@example.com");
  // Two shares received by the victim.
  share("ra", addServer(a, "a-db"), "victim@example.com", "inv-ra");
  share("rb", addServer(b, "b-db"), "victim@example.com", "inv-rb");
  // One server of the victim shared with three others, and a series of it.
  int64_t own = addServer(victim, "v-db");
  share("o1", own, "a@example.com", "inv-o1");
  share("o2", own, "b@example.com", "inv-o2");
  share("o3", own, "c@example.com", "inv-o3");
  sql("INSERT INTO series (server_id, metric) VALUES (" + std::to_string(own) + ", 1)");
  sql("INSERT INTO sessions (id, user_id) VALUES ('sess-v', " + std::to_string(victim) + "), ('sess-a', " +
      std::to_string(a) + ")");
  // Another user's share with a third party stays.
  share("keep", addServer(a, "a-db2"), "c@example.com", "inv-keep");

  ASSERT_TRUE(mdb_->UserDelete(victim).ok());
  EXPECT_EQ(sqlCount("users"), 2);
  // Of the four servers only v-db goes; a-db, b-db and a-db2 remain.
  EXPECT_EQ(sqlCount("servers"), 3);
  // Received shares go by the victim's address and given ones with the victim's server. That takes
  // ra, rb, o1, o2 and o3, and leaves "keep", which has no tie to the victim.
  EXPECT_EQ(sqlValue("SELECT string_agg(id, ',' ORDER BY id) FROM server_shares"), "keep");
  EXPECT_EQ(sqlValue("SELECT string_agg(id, ',' ORDER BY id) FROM sessions"), "sess-a");
  // The series row outlives its server: it stays with server_id set to NULL instead of being
  // deleted.
  EXPECT_EQ(sqlCount("series WHERE server_id IS NULL"), 1);
  EXPECT_TRUE(mdb_->UserGetProfile(a).ok());
  EXPECT_TRUE(mdb_->UserGetProfile(b).ok());

  // An unknown uid deletes nothing, not even shares.
  int64_t before = sqlCount("server_shares");
  // The victim's id is unknown by now, so the same call serves as the unknown case.
  EXPECT_TRUE(mdb_->UserDelete(victim).is(db::ErrUnexpectedRowCount));
  EXPECT_EQ(sqlCount("server_shares"), before);
}

TEST_F(UsersTest, SecretsNeverReachTheLog) {
  int64_t id = addUser("s@example.com", "SECRET-APIKEY-1");
  // This account exists only to hold the second key, which the clash case then tries to give to
  // the first account.
  addUser("t@example.com", "SECRET-APIKEY-2");
  // Each run reduces its call to a plain error so that calls with different result types fit one
  // table. The line is the complete log output expected, not a part of it.
  struct Case {
    const char* name;
    std::function<util::Error()> run;
    std::string line;
  };
  std::string uid = std::to_string(id + 100);
  // Keys and slugs appear as a fixed mask next to harmless arguments. Calls that carry a password
  // hash log no arguments at all. The default TimePoint is the epoch, hence the 1970 time in the
  // lookup case.
  std::vector<Case> cases = {
      {"api key", [&] { return mdb_->UserUpdateAPIKey(id + 100, "SECRET-APIKEY-3"); },
       "db.MainDQL.userUpdateAPIKey: got 0 rows, expected 1: id=" + uid + " apikey=******** "},
      {"api key clash", [&] { return mdb_->UserUpdateAPIKey(id, "SECRET-APIKEY-2"); },
       "db.MainDQL.userUpdateAPIKey: exec failed: id=" + std::to_string(id) +
           " apikey=******** err=ERROR: duplicate key value violates unique constraint \"users_apikey_key\" "
           "(SQLSTATE 23505)"},
      {"password", [&] { return mdb_->UserUpdatePassword(id + 100, "SECRET-HASH-1"); },
       "db.MainDQL.userUpdatePassword: got 0 rows, expected 1"},
      {"reset slug", [&] { return mdb_->UserUpdateResetSlug("nobody@example.com", "SECRET-RESET-1").error(); },
       "db.MainDQL.userUpdateRestSlug: got 0 rows, expected 1: email=nobody@example.com slug=******** "},
      {"reset lookup",
       [&] { return mdb_->UserGetResetSlug("SECRET-RESET-2", db::TimePoint{}).error(); },
       "db.MainDQL.userGetResetSlug: query row failed: slug=******** after=1970-01-01 00:00:00+00 "
       "err=no rows in result set"},
      {"reset pass", [&] { return mdb_->UserResetPass("SECRET-RESET-3", "SECRET-HASH-2").error(); },
       "db.MainDQL.userResetPass: got 0 rows, expected 1"},
      {"verify slug", [&] { return mdb_->UserSetEmailVerifySlug(id + 100, "SECRET-VERIFY-1"); },
       "db.MainDQL.userSetEmailVerifySlug: got 0 rows, expected 1: id=" + uid + " slug=******** "},
      {"verify", [&] { return mdb_->UserSetEmailVerified("SECRET-VERIFY-2"); },
       "db.MainDQL.userSetEmailVerified: got 0 rows, expected 1: slug=******** "},
      {"invite", [&] { return mdb_->InviteInfo("SECRET-INVITE-1").error(); },
       "db.MainDQL.inviteInfo: query row failed: inviteSlug=******** err=no rows in result set"},
      {"signup clash",
       [&] { return mdb_->UserAdd("n", "u@example.com", "c", "SECRET-HASH-3", "SECRET-APIKEY-1", "SECRET-V").error(); },
       "db.MainDQL.userAdd: query row failed: ERROR: duplicate key value violates unique constraint "
       "\"users_apikey_key\" (SQLSTATE 23505)"},
      {"signup check",
       [&] { return mdb_->UserAdd("", "w@example.com", "c", "SECRET-HASH-4", "SECRET-APIKEY-4", "SECRET-V").error(); },
       "db.MainDQL.userAdd: query row failed: ERROR: new row for relation \"users\" violates check constraint "
       "\"users_name_check\" (SQLSTATE 23514)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the lines of earlier cases and of the sign-ups out of
    // the comparison.
    LogCapture log;
    util::Error err = c.run();
    // The reset calls answer "not found" without an error.
    EXPECT_EQ(!err.ok(), c.line.find("userUpdateRestSlug") == std::string::npos &&
                                c.line.find("userResetPass") == std::string::npos);
    // Comparing the full list means that an extra line fails the case too, even one that holds no
    // secret.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    // The secret values passed in all begin with "SECRET", so one search covers keys, hashes and
    // slugs alike, including any quoted by the database.
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
  }
}

}  // namespace
