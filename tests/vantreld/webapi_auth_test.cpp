// Who may do what in the browser API: every operation over real HTTP for no
// session, the owner, the verified receiver of a share, an account of type
// 2 and a stranger naming the owner's server by name and by share id, as
// one table of (operation, who, status). Nothing of the owner's reaches the
// stranger, whatever the operation.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/logcap.h"
#include "webapi.h"

namespace {

using namespace webapitest;
using testsupport::LogCapture;

constexpr int64_t kT = 1718281500;  // 2024-06-13 12:25:00 UTC

enum Who { Nobody, StrangerByName, StrangerByShare, Receiver, Type2, Owner };

const char* whoName(Who w) {
  switch (w) {
    case Nobody: return "no session";
    case StrangerByName: return "stranger naming the server";
    case StrangerByShare: return "stranger naming a share id";
    case Receiver: return "receiver";
    case Type2: return "type 2 receiver";
    case Owner: return "owner";
  }
  return "?";
}

json sampleRequest(const std::string& op) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/webapi/" + op + ".json");
  return json::parse(in);
}

class AuthTest : public WebAPITest {
 protected:
  void SetUp() override {
    WebAPITest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    startSmtp();
    if (IsSkipped() || HasFailure()) return;
    // What a stranger must never see: a sample value, a statement, a table.
    sample(alpha_, "", 2, kT, 4242.5);
    for (int64_t at : {kT, kT + 60}) {
      sample(alpha_, "", 1, at, 1);
      sample(alpha_, "shop/7", 59, at, at - kT + 1);
    }
    statora::Model m;
    statora::Statement st;
    st.DBName = "shop";
    st.QueryID = 7;
    st.UserName = "app";
    st.Query = "select marker_stmt";
    m.Statements = {st};
    statora::Table t;
    t.DBName = "shop";
    t.SchemaName = "public";
    t.Name = "marker_tbl";
    m.Tables = {t};
    setReport(alpha_, m);
    const int64_t now = std::stoll(sqlValue("SELECT extract(epoch from now())::bigint"));
    for (int64_t at : {now - 7 * 86400 + 600, now - 600}) {
      sample(alpha_, "", 1, at, 1);
      sample(alpha_, "shop.public.marker_tbl", 47, at, at % 1000);
    }
    auto share = mdb_->ShareServer(A.id, "alpha", "eve@example.com");  // an open invitation
    ASSERT_TRUE(share.ok());
    shareE = share->ShareID;
    auto q = mdb_->QuickInsert(&m);
    ASSERT_TRUE(q.ok());
    quick = *q;
  }

  std::string cookieOf(Who w) {
    switch (w) {
      case Nobody: return "";
      case StrangerByName:
      case StrangerByShare: return C.cookie;
      case Receiver: return B.cookie;
      case Type2: return D.cookie;
      case Owner: return A.cookie;
    }
    return "";
  }
  // The slug of "alpha" as each caller names it.
  std::string serverOf(Who w) {
    switch (w) {
      case Receiver: return shareB;
      case Type2: return shareD;
      case StrangerByShare: return shareB;
      default: return "alpha";
    }
  }

  // The request each caller sends: the sample request of the operation
  // naming the caller's view of the owner's server, its shares or its
  // quick view.
  json body(const std::string& op, Who w) {
    json b = sampleRequest(op);
    if (b.contains("server")) b["server"] = serverOf(w);
    if (op == "queryts") {
      b = {{"series", {{{"server", serverOf(w)}, {"qual", ""}, {"metric", 2}}}}, {"from", kT}, {"to", kT + 60}};
    } else if (op == "timerangestmts") {
      b["db"] = "shop";
      b["from"] = kT;
      b["to"] = kT + 60;
    } else if (op == "topk") {
      b["db"] = "shop";
      b["predop"] = 0;
      b["pred"] = "";
    } else if (op == "deletealertingrule") {
      b["index"] = 0;
    } else if (op == "deletequick") {
      b = {{"slug", quick.Slug}, {"code", w == Nobody ? quick.Code : wrongCode()}};
    } else if (op == "deleteserver" && w == Owner) {
      b["server"] = "beta";
    } else if (op == "deleteuser" || op == "updatepassword") {
      // A wrong password: the answer shows that the login test passed.
      if (op == "deleteuser") b["password"] = "Wrong-pass1";
      else b["oldpass"] = "Wrong-pass1";
    } else if (op == "shareserver") {
      b["email"] = "carl@example.com";
    } else if (op == "resendinvite" || op == "unshareserver") {
      b["slug"] = w == Receiver || w == StrangerByShare ? shareB : shareE;
    }
    return b;
  }
  std::string wrongCode() { return quick.Code == "00000" ? "00001" : "00000"; }

  std::string shareE;
  db::QuickKeys quick;
};

struct Expect {
  int nobody, strangerByName, strangerByShare, receiver, type2, owner;
  std::string unauthedLog = "";  // logged without a session
  std::string type2Log = "";     // logged for the type-2 account
};

TEST_F(AuthTest, EveryOperationForEveryCaller) {
  // In the slot order of the operations; within one, the owner comes last
  // (its call may change what the others would see).
  const std::vector<std::pair<std::string, Expect>> table = {
      {"addalertingrule", {403, 500, 500, 200, 200, 200}},
      {"deletealertingrule", {403, 500, 500, 200, 200, 200}},
      {"deletequick", {200, 400, 400, 400, 400, 400}},
      {"deleteserver",
       {403, 404, 404, 404, 403, 200, "unauthed server delete attempt from ip=127.0.0.1",
        "deleteserver not allowed for account type 2"}},
      {"deleteuser", {403, 400, 400, 400, 400, 400, "unauthed delete user attempt from ip=127.0.0.1"}},
      {"getsharinginfo", {403, 500, 500, 200, 200, 200, "unauthed get sharing info attempt from ip=127.0.0.1"}},
      {"queryts", {403, 200, 200, 200, 200, 200}},
      {"resendinvite",
       {403, 500, 500, 500, 403, 200, "unauthed resend invite attempt from ip=127.0.0.1",
        "resend invite not allowed for account type 2"}},
      {"resendverificationemail",
       {403, 200, 200, 200, 200, 200, "unauthed resend verification email attempt from ip=127.0.0.1"}},
      {"shareserver",
       {403, 400, 400, 400, 403, 200, "unauthed share server attempt from ip=127.0.0.1",
        "share server not allowed for account type 2"}},
      {"timerangestmts", {403, 500, 500, 200, 200, 200}},
      {"topk", {403, 500, 500, 200, 200, 200}},
      {"unshareserver",
       {403, 500, 500, 500, 403, 200, "unauthed unshare server attempt from ip=127.0.0.1",
        "unshare server not allowed for account type 2"}},
      {"updatecaalertingrules", {403, 500, 500, 200, 200, 200}},
      {"updatecanotificationsettings", {403, 500, 500, 200, 200, 200}},
      {"updatenotificationsettings", {403, 500, 500, 200, 200, 200}},
      {"updatepassword", {403, 400, 400, 400, 400, 400, "unauthed password change attempt from ip=127.0.0.1"}},
  };
  const Who order[] = {Nobody, StrangerByName, StrangerByShare, Receiver, Type2, Owner};
  std::map<std::string, std::string> ownerAnswers;
  for (const auto& [op, e] : table) {
    const int want[] = {e.nobody, e.strangerByName, e.strangerByShare, e.receiver, e.type2, e.owner};
    for (Who w : order) {
      SCOPED_TRACE(op + " by " + whoName(w));
      LogCapture log;
      auto r = op == "deletequick" && w != Nobody ? call(op, body(op, w), "")  // no login: the code is the proof
                                                  : call(op, body(op, w), cookieOf(w));
      EXPECT_EQ(r.status, want[w]) << r.body << r.error;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      if (w == Nobody && !e.unauthedLog.empty()) EXPECT_EQ(log.with(e.unauthedLog).size(), 1u) << log.text();
      if (w == Type2 && !e.type2Log.empty()) EXPECT_EQ(log.with(e.type2Log).size(), 1u) << log.text();
      if (w == StrangerByName || w == StrangerByShare || w == Nobody) {
        for (const char* secret : {"4242", "marker_", "ann@", "bob@", "eve@", "dan@", shareE.c_str()})
          EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
      }
      if (w == Owner) ownerAnswers[op] = r.body;
    }
  }
  // The owner's answers did carry what the others must not see.
  EXPECT_NE(ownerAnswers["queryts"].find("4242.5"), std::string::npos) << ownerAnswers["queryts"];
  EXPECT_NE(ownerAnswers["topk"].find("marker_tbl"), std::string::npos) << ownerAnswers["topk"];
  EXPECT_NE(ownerAnswers["timerangestmts"].find("marker_stmt"), std::string::npos) << ownerAnswers["timerangestmts"];
  EXPECT_NE(ownerAnswers["getsharinginfo"].find("bob@example.com"), std::string::npos);

  // The stranger changed nothing: the server, its shares, and the rules (the
  // three that were added were deleted again).
  EXPECT_EQ(sqlCount("servers WHERE name = 'alpha'"), 1);
  EXPECT_EQ(sqlCount("server_shares WHERE id IN ('" + shareB + "', '" + shareD + "')"), 2);
  auto alerts = mdb_->GetAlertInfo(A.id, "alpha");
  ASSERT_TRUE(alerts.ok());
  EXPECT_TRUE(!alerts->first || alerts->first->Rules.empty());
  EXPECT_EQ(sqlCount("users"), 4);
}

TEST_F(AuthTest, AnExpiredOrDeletedSessionIsNoLogin) {
  std::string sid = util::MakeSlug();
  ASSERT_TRUE(mdb_->SessionCreate(sid, A.id).ok());
  const std::string expiredCookie =
      testsupport::sessionCookieHeader(sid, testsupport::kSiteSecret, vantreld::UnixNow() - 10);
  sql("DELETE FROM sessions WHERE user_id = " + std::to_string(B.id));
  for (const auto& cookie : {expiredCookie, B.cookie, std::string("Cookie: vnsk=garbage")}) {
    SCOPED_TRACE(cookie);
    EXPECT_EQ(call("queryts", body("queryts", Owner), cookie).status, 403);
    EXPECT_EQ(call("getsharinginfo", body("getsharinginfo", Owner), cookie).status, 403);
  }
}

}  // namespace
