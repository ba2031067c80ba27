// Server sharing in storage: sharing, unsharing, listing and describing
// shares, and the rule that a receiver counts only with a verified address.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/maindb.h"
#include "support/report_gen.h"
#include "util/slug.h"

namespace {

using testsupport::LogCapture;

// Time of the report stored for pg1. Tests query exactly this instant or compare a returned report
// with it.
constexpr int64_t kAt = 1718281500;

// Each test starts with a verified owner, Olga, who has one server, pg1, and no shares. Counts of
// server_shares in the tests build on that empty start.
class SharingTest : public testsupport::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    owner_ = user("owner@example.com", "Olga", true);
    // The API key names the account, and it must match the "key-" form that user() builds. Storing
    // the report is also what brings the server pg1 into being, so its id can be read only
    // afterwards.
    ASSERT_TRUE(mdb_->InsertReport("key-owner@example.com", "pg1", testsupport::MakeReport({2, 1, 1, 1}, kAt)).ok());
    serverID_ = std::stoll(sqlValue("SELECT id FROM servers WHERE name = 'pg1'"));
  }
  // A signed-up account (API key "key-" + email), verified or not.
  int64_t user(const std::string& email, const std::string& name, bool verified) {
    auto id = mdb_->UserAdd(name, email, "Co", "hash", "key-" + email, util::MakeSlug());
    EXPECT_TRUE(id.ok()) << id.error().message();
    // UserAdd leaves the address unverified, so the verified state is set directly in the table.
    if (verified) sql("UPDATE users SET email_verified_at = now() WHERE email = '" + email + "'");
    return id.ok() ? *id : 0;
  }
  std::string shareRow(const std::string& id) {
    return sqlValue("SELECT receiver_email || '|' || server_id || '|' || coalesce(invite_slug, 'NULL') FROM "
                    "server_shares WHERE id = '" + id + "'");
  }

  int64_t owner_ = 0;
  int64_t serverID_ = 0;
};

TEST_F(SharingTest, ShareWithAddressWithoutAccountMakesInvitation) {
  LogCapture log;
  auto info = mdb_->ShareServer(owner_, "pg1", "new@example.com");
  ASSERT_TRUE(info.ok()) << info.error().message();
  // HasAccess is false when this call stored a new share. It is true in the cases where nothing
  // had to be stored.
  EXPECT_FALSE(info->HasAccess);
  EXPECT_EQ(info->ShareID.size(), 22u);
  EXPECT_EQ(info->InviteSlug.size(), 22u);
  // The share id names the server for the receiver, while the invite slug opens the sign-up. They
  // are separate values, so knowing one does not give the other.
  EXPECT_NE(info->ShareID, info->InviteSlug);
  EXPECT_EQ(info->OwnerEmail, "owner@example.com");
  EXPECT_EQ(info->OwnerName, "Olga");
  EXPECT_EQ(shareRow(info->ShareID), "new@example.com|" + std::to_string(serverID_) + "|" + info->InviteSlug);

  // The no-rows lookup of the receiver and of the share are logged, then the share.
  EXPECT_EQ(log.with("userGetIDForEmail").size(), 1u);
  EXPECT_EQ(log.with("sharedServerExists").size(), 1u);
  // recvUserID=0 stands for an address without an account. Comparing the whole vector also proves
  // that just one such line was written.
  EXPECT_EQ(log.with("shared server: "),
            std::vector<std::string>{fmt::format("shared server: id={} server={}/pg1 srcUserID={} recvUserID=0 "
                                                 "email=new@example.com",
                                                 info->ShareID, serverID_, owner_)});
  // The invitation names the address and the owner.
  auto inv = mdb_->InviteInfo(info->InviteSlug);
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->Email, "new@example.com");
  EXPECT_EQ(inv->OwnerName, "Olga");
}

TEST_F(SharingTest, ShareWithAccountHasNoInvitation) {
  // Bob is left unverified on purpose: having an account is enough to get no invitation, whether
  // or not the address is verified.
  int64_t recv = user("bob@example.com", "Bob", false);
  LogCapture log;
  auto info = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->HasAccess);
  EXPECT_EQ(info->InviteSlug, "");
  // The missing invitation is NULL in the table but an empty string in the returned info.
  EXPECT_EQ(shareRow(info->ShareID), "bob@example.com|" + std::to_string(serverID_) + "|NULL");
  EXPECT_EQ(log.with("shared server: ").at(0),
            fmt::format("shared server: id={} server={}/pg1 srcUserID={} recvUserID={} email=bob@example.com",
                        info->ShareID, serverID_, owner_, recv));
}

TEST_F(SharingTest, NothingStoredCases) {
  user("bob@example.com", "Bob", true);
  // This stores the one share that the second case runs into, and it is the 1 that the count in
  // the loop expects.
  ASSERT_TRUE(mdb_->ShareServer(owner_, "pg1", "bob@example.com").ok());
  struct Case {
    const char* name;
    std::string email;
    std::string line;
  };
  std::vector<Case> cases = {
      {"own address", "owner@example.com", "shareserver: attempt to share server pg1 with self owner@example.com"},
      {"shared already", "bob@example.com", "shareserver: server pg1 already shared with bob@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto info = mdb_->ShareServer(owner_, "pg1", c.email);
    // Sharing with oneself or sharing twice is not an error. The result is ok, with HasAccess set
    // and the other fields empty, so a caller must look at HasAccess before using ShareID.
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_TRUE(info->HasAccess);
    EXPECT_EQ(info->ShareID, "");
    EXPECT_EQ(info->InviteSlug, "");
    EXPECT_EQ(info->OwnerEmail, "");
    EXPECT_EQ(info->OwnerName, "");
    // The prefix "shareserver: " belongs to the refusals. A stored share logs "shared server: "
    // instead, so the two cannot be confused here.
    EXPECT_EQ(log.with("shareserver: "), std::vector<std::string>{c.line});
    EXPECT_EQ(sqlCount("server_shares"), 1);
  }
}

TEST_F(SharingTest, OwnAddressInOtherCaseIsAnotherAddress) {
  auto info = mdb_->ShareServer(owner_, "pg1", "Owner@example.com");
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->HasAccess);
  EXPECT_EQ(info->InviteSlug.size(), 22u);
}

TEST_F(SharingTest, OnlyOwnServersCanBeShared) {
  int64_t bob = user("bob@example.com", "Bob", true);
  auto info = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  ASSERT_TRUE(info.ok());
  // Bob names the server by the share id; sharing it on, or a name he does not own, finds nothing.
  for (const std::string& name : {info->ShareID, std::string("pg1"), std::string("nope")}) {
    auto again = mdb_->ShareServer(bob, name, "carl@example.com");
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_TRUE(again.error().is(db::ErrNoRows)) << name;
  }
  // The one row is Bob's own share; none of the three attempts left a row for Carl.
  EXPECT_EQ(sqlCount("server_shares"), 1);
}

TEST_F(SharingTest, ConcurrentDuplicateFailsOnUniqueness) {
  // The row a racing call would have stored between its check and its insert.
  sql("CREATE FUNCTION race() RETURNS trigger AS $$ BEGIN INSERT INTO server_shares (id, server_id, receiver_email) "
      "VALUES ('racer', NEW.server_id, NEW.receiver_email); RETURN NEW; END $$ LANGUAGE plpgsql");
  // The WHEN clause keeps the trigger from firing on its own insert. Without it, storing 'racer'
  // would call race() again without end.
  sql("CREATE TRIGGER race BEFORE INSERT ON server_shares FOR EACH ROW WHEN (NEW.id <> 'racer') EXECUTE FUNCTION "
      "race()");
  // No share exists when ShareServer looks, so it goes on to insert. The trigger then puts 'racer'
  // in first with the same server and address, and the row of ShareServer breaks the uniqueness.
  auto info = mdb_->ShareServer(owner_, "pg1", "x@example.com");
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(db::isUniqueViolation(info.error())) << info.error().message();
  // The trigger ran inside the failed statement, so its 'racer' row is undone together with the
  // insert.
  EXPECT_EQ(sqlCount("server_shares"), 0);
}

TEST_F(SharingTest, GetSharesListsActiveOnlyForVerifiedAccounts) {
  user("bob@example.com", "Bob", true);
  user("carl@example.com", "Carl", false);
  auto bob = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  auto carl = mdb_->ShareServer(owner_, "pg1", "carl@example.com");
  auto dora = mdb_->ShareServer(owner_, "pg1", "dora@example.com");
  ASSERT_TRUE(bob.ok() && carl.ok() && dora.ok());

  auto shares = mdb_->SharedServerGetShares(owner_, "pg1");
  ASSERT_TRUE(shares.ok()) << shares.error().message();
  // The test does not rely on the order of the returned list. Sorting by address gives bob, carl,
  // dora.
  std::sort(shares->begin(), shares->end(), [](auto& a, auto& b) { return a.RecvEmail < b.RecvEmail; });
  // The fields are share id, address, name and active flag. Carl has a name but is inactive
  // because he is unverified; Dora has no account, so her name is empty too.
  EXPECT_EQ(*shares, (std::vector<db::ServerShare>{{bob->ShareID, "bob@example.com", "Bob", true},
                                                   {carl->ShareID, "carl@example.com", "Carl", false},
                                                   {dora->ShareID, "dora@example.com", "", false}}));

  // Not own, or no shares: empty, no error.
  int64_t b = std::stoll(sqlValue("SELECT id FROM users WHERE email = 'bob@example.com'"));
  EXPECT_TRUE(mdb_->SharedServerGetShares(b, "pg1").value().empty());
  EXPECT_TRUE(mdb_->SharedServerGetShares(owner_, "nope").value().empty());
}

TEST_F(SharingTest, UnshareOnlyByTheOwner) {
  int64_t bob = user("bob@example.com", "Bob", true);
  auto toBob = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  auto invite = mdb_->ShareServer(owner_, "pg1", "new@example.com");
  ASSERT_TRUE(toBob.ok() && invite.ok());

  // The delete has to match both the share id and the owner. A receiver and an unknown id
  // therefore end the same way, with zero rows where one was expected.
  EXPECT_TRUE(mdb_->UnshareServer(bob, toBob->ShareID).is(db::ErrUnexpectedRowCount));
  EXPECT_TRUE(mdb_->UnshareServer(owner_, "unknownunknownunknown1").is(db::ErrUnexpectedRowCount));
  EXPECT_EQ(sqlCount("server_shares"), 2);

  EXPECT_TRUE(mdb_->UnshareServer(owner_, invite->ShareID).ok());
  // The invitation lives in the share row, so unsharing also makes its slug unusable.
  EXPECT_TRUE(mdb_->InviteInfo(invite->InviteSlug).error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->UnshareServer(owner_, toBob->ShareID).ok());
  EXPECT_EQ(sqlCount("server_shares"), 0);
}

TEST_F(SharingTest, ServerIsOwn) {
  int64_t bob = user("bob@example.com", "Bob", true);
  auto share = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  ASSERT_TRUE(share.ok());
  EXPECT_TRUE(mdb_->ServerIsOwn(owner_, "pg1").value());
  // The pairs are the receiver with the share id, the receiver with the owner's name for the
  // server, and the owner with the share id. A server that is not one's own gives the no-rows
  // error, not a false value.
  for (auto [uid, name] : {std::pair{bob, share->ShareID}, std::pair{bob, std::string("pg1")},
                           std::pair{owner_, share->ShareID}}) {
    auto own = mdb_->ServerIsOwn(uid, name);
    ASSERT_FALSE(own.ok());
    EXPECT_TRUE(own.error().is(db::ErrNoRows));
  }
}

TEST_F(SharingTest, OwnerInfoBySlug) {
  int64_t bob = user("bob@example.com", "Bob", true);
  auto toBob = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  auto invite = mdb_->ShareServer(owner_, "pg1", "new@example.com");
  ASSERT_TRUE(toBob.ok() && invite.ok());

  // The owner can look up a share by its id whether or not the receiver has an account. Only the
  // invitation differs: a slug here, an empty string for Bob below.
  auto i = mdb_->SharedServerOwnerGetInfoBySlug(owner_, invite->ShareID);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->OwnerName, "Olga");
  EXPECT_EQ(i->OwnerEmail, "owner@example.com");
  EXPECT_EQ(i->ServerName, "pg1");
  EXPECT_EQ(i->InviteSlug, invite->InviteSlug);
  EXPECT_EQ(i->RecvEmail, "new@example.com");
  auto j = mdb_->SharedServerOwnerGetInfoBySlug(owner_, toBob->ShareID);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->InviteSlug, "");
  // The receiver is not the owner.
  EXPECT_TRUE(mdb_->SharedServerOwnerGetInfoBySlug(bob, toBob->ShareID).error().is(db::ErrNoRows));
}

TEST_F(SharingTest, ReceiverInfoBySlugOnlyForTheReceiver) {
  int64_t bob = user("bob@example.com", "Bob", true);
  int64_t carl = user("carl@example.com", "Carl", true);
  auto toBob = mdb_->ShareServer(owner_, "pg1", "bob@example.com");
  ASSERT_TRUE(toBob.ok());
  auto info = mdb_->SharedServerReceiverGetInfoBySlug(bob, toBob->ShareID);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "Olga");
  EXPECT_EQ(info->Email, "owner@example.com");
  // Being verified is not enough, and neither is owning the server: the share must be addressed to
  // the caller's own email.
  for (int64_t uid : {carl, owner_})
    EXPECT_TRUE(mdb_->SharedServerReceiverGetInfoBySlug(uid, toBob->ShareID).error().is(db::ErrNoRows));
}

// What the receiver of a share reaches through it, before and after the
// receiver's address is verified. Before, the account may belong to anyone
// who typed the address at sign-up.
TEST_F(SharingTest, ReceiverSideNeedsVerifiedAddress) {
  // Each operation answers true only if the call succeeds and returns the shared data, so an ok
  // but empty result counts as not reached.
  struct Op {
    const char* name;
    std::function<bool(int64_t uid, const std::string& shareID)> reaches;
  };
  std::vector<Op> ops = {
      {"server list",
       [&](int64_t uid, const std::string& id) {
         // The second half of the result lists the servers received from others, each under its
         // share id as Slug.
         auto l = mdb_->GetServersForUser(uid);
         return l.ok() && l->second.size() == 1 && l->second[0].Slug == id;
       }},
      {"last report",
       [&](int64_t uid, const std::string& id) {
         auto i = mdb_->GetServerAndUserInfo(uid, id);
         return i.ok() && i->Report && i->Report->Metadata.At == kAt;
       }},
      {"time series",
       [&](int64_t uid, const std::string& id) {
         // The range starts and ends at kAt, and both ends count, so the one report is found. It
         // yields two numbers, the first of them its time.
         auto ts = mdb_->QueryTimeseries(uid, id, "", 1, kAt, kAt);
         return ts.ok() && ts->size() == 2;
       }},
      {"owner info",
       [&](int64_t uid, const std::string& id) { return mdb_->SharedServerReceiverGetInfoBySlug(uid, id).ok(); }},
      {"active in the owner's list",
       [&](int64_t, const std::string&) {
         // This one ignores its arguments and looks from the owner's side, where the share is
         // always listed and only its Active flag changes.
         auto s = mdb_->SharedServerGetShares(owner_, "pg1");
         return s.ok() && s->size() == 1 && (*s)[0].Active;
       }},
  };
  int64_t recv = user("recv@example.com", "Mallory", false);
  auto share = mdb_->ShareServer(owner_, "pg1", "recv@example.com");
  ASSERT_TRUE(share.ok());
  for (const auto& op : ops) EXPECT_FALSE(op.reaches(recv, share->ShareID)) << "unverified: " << op.name;

  // Nothing but the verification time changes between the two loops, so any difference in reach
  // comes from it alone. The share is neither repeated nor accepted.
  sql("UPDATE users SET email_verified_at = now() WHERE id = " + std::to_string(recv));
  for (const auto& op : ops) EXPECT_TRUE(op.reaches(recv, share->ShareID)) << "verified: " << op.name;
}

// A receiver's own server whose name equals a share id the receiver holds:
// every lookup by that slug reaches the own server, and only it.
TEST_F(SharingTest, OwnServerWinsOverAReceivedShareOfItsName) {
  int64_t recv = user("recv@example.com", "Rita", true);
  auto share = mdb_->ShareServer(owner_, "pg1", "recv@example.com");
  ASSERT_TRUE(share.ok());
  const std::string slug = share->ShareID;
  // The own report is an hour later than the shared one, so a returned time tells which server
  // answered.
  const int64_t ownAt = kAt + 3600;
  // The share id is used as the name of a new server of the receiver. From here on the slug could
  // mean either server.
  ASSERT_TRUE(mdb_->InsertReport("key-recv@example.com", slug, testsupport::MakeReport({2, 1, 1, 1}, ownAt)).ok());
  const std::string own = sqlValue("SELECT id FROM servers WHERE name = '" + slug + "'");
  const std::string shared = std::to_string(serverID_);
  // Reads one column of a server row by id, past any slug lookup, to see where the writes below
  // have landed.
  auto column = [&](const std::string& col, const std::string& id) {
    return sqlValue("SELECT " + col + " FROM servers WHERE id = " + id);
  };

  auto info = mdb_->GetServerAndUserInfo(recv, slug);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Report->Metadata.At, ownAt);

  // The range covers both reports. Mixing the servers would give four numbers; two, starting with
  // ownAt, show that only the own server was read.
  auto ts = mdb_->QueryTimeseries(recv, slug, "", 1, kAt, ownAt);
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  ASSERT_EQ(ts->size(), 2u);
  EXPECT_EQ((*ts)[0], util::json::Number(ownAt));

  auto lock = mdb_->GetLockInfo(recv, slug, ownAt);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(lock->first, ownAt);
  // The shared server does have a report at kAt. Finding no rows shows that the lookup does not
  // fall back to the share when the own server lacks that time.
  EXPECT_TRUE(mdb_->GetLockInfo(recv, slug, kAt).error().is(db::ErrNoRows));

  api::AlertingRule r;
  r.RuleType = 1;
  r.Value1 = 5;
  ASSERT_TRUE(mdb_->AddAlertingRule(recv, slug, r).ok());
  api::AlertStatus st;
  st.Version = 1;
  // One rule with one status entry, to match the single rule added above.
  st.RuleStatus.resize(1);
  st.RuleStatus[0].push_back({.Status = 1});
  ASSERT_TRUE(mdb_->SetAlertStatus(recv, slug, st).ok());
  auto alerts = mdb_->GetAlertInfo(recv, slug);
  ASSERT_TRUE(alerts.ok()) << alerts.error().message();
  // Both halves can be unset, so they are checked before they are dereferenced.
  ASSERT_TRUE(alerts->first && alerts->second);
  EXPECT_EQ(alerts->first->Rules, std::vector<api::AlertingRule>{r});
  EXPECT_EQ(*alerts->second, st);
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(recv, slug, {r}).ok());
  auto ca = mdb_->GetChangeAlertSettings(recv, slug);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  ASSERT_TRUE(ca->has_value());
  EXPECT_EQ((*ca)->Rules, std::vector<api::AlertingRule>{r});
  EXPECT_EQ(column("problems", own), "1");
  // The three setters must have written to the own server and left the owner's row untouched.
  // sqlValue gives an SQL NULL as the text "NULL", which is what both checks compare with.
  for (const char* col : {"alert_settings", "alert_status", "chalert_settings"}) {
    EXPECT_NE(column(col, own), "NULL") << col;
    EXPECT_EQ(column(col, shared), "NULL") << col;
  }
}

TEST_F(SharingTest, DeletingAnUnverifiedAccountKeepsSharesForItsAddress) {
  int64_t squatter = user("recv@example.com", "Mallory", false);
  ASSERT_TRUE(mdb_->ShareServer(owner_, "pg1", "recv@example.com").ok());
  // An unverified account has not shown that the address is its own, so deleting it must not take
  // away a share meant for the real holder.
  ASSERT_TRUE(mdb_->UserDelete(squatter).ok());
  EXPECT_EQ(sqlCount("server_shares WHERE receiver_email = 'recv@example.com'"), 1);

  // The address is free again after the deletion. This time it is verified, so the share counts as
  // the account's own and goes with it.
  int64_t real = user("recv@example.com", "Rita", true);
  ASSERT_TRUE(mdb_->UserDelete(real).ok());
  EXPECT_EQ(sqlCount("server_shares"), 0);
}

TEST_F(SharingTest, InvitedAccountSeesTheServerAtOnce) {
  auto share = mdb_->ShareServer(owner_, "pg1", "new@example.com");
  ASSERT_TRUE(share.ok());
  // Nothing here sets a verification time. Signing up with the invite slug counts as proof of the
  // address, so the share is in reach without a further step.
  auto id = mdb_->UserAddByInvite("Nina", "new@example.com", "Co", "hash", share->InviteSlug, util::MakeSlug());
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto lists = mdb_->GetServersForUser(*id);
  ASSERT_TRUE(lists.ok());
  // The share keeps its id when the invitation is accepted, so the new user sees the server under
  // the id the owner already has.
  ASSERT_EQ(lists->second.size(), 1u);
  EXPECT_EQ(lists->second[0].Slug, share->ShareID);
}

}  // namespace
