// Server sharing: storing, listing, describing and removing shares.
#include "db/sharing.h"

#include "db/servers.h"
#include "db/users.h"
#include "util/log.h"
#include "util/slug.h"

namespace db {

namespace {
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt userGetIDForEmail = stmts.add(
    {"userGetIDForEmail", F::QueryRow, "SELECT id FROM users WHERE email=$1", L::Pairs, {{"email"}}});
// The row's presence is the answer: ServerIsOwn does not look at the selected value, and a missing
// row reaches its caller as ErrNoRows.
Stmt serverIsOwn = stmts.add(
    {"serverIsOwn", F::QueryRow, "SELECT true FROM servers WHERE user_id=$1 AND name=$2", L::Pairs,
     {{"userID"}, {"server"}}});
// Compares the plain address, not the verified one: this is the owner's side, where a share to an
// address without a verified account counts as existing too.
Stmt sharedServerExists = stmts.add(
    {"sharedServerExists", F::QueryRow, "SELECT true FROM server_shares WHERE server_id=$1 AND receiver_email=$2",
     L::Pairs, {{"serverID"}, {"email"}}});
Stmt sharedServerAdd = stmts.add(
    {"sharedServerAdd", F::ExecOne,
     "INSERT INTO server_shares (id, server_id, receiver_email, invite_slug) VALUES ($1, $2, $3, $4)",
     L::Pairs, {{"id"}, {"serverID"}, {"email"}, M("inviteSlug")}});
// The LEFT JOIN keeps shares whose address has no account. Their u.name is NULL and is read as an
// optional, while IS NOT NULL turns the missing time into false, so the last column can be read as
// a plain bool.
Stmt sharedServerGetShares = stmts.add(
    {"sharedServerGetShares", F::QueryRows,
     "SELECT ss.id, ss.receiver_email, u.name, u.email_verified_at IS NOT NULL FROM server_shares ss JOIN "
     "servers s ON ss.server_id=s.id LEFT JOIN users u ON ss.receiver_email = u.email WHERE s.user_id=$1 AND "
     "s.name=$2",
     L::Pairs, {{"userID"}, {"serverName"}}});
// $1 is the calling user and $2 the share. The subselect limits the delete to shares of that
// user's servers, so another user's share identifier matches no row and F::ExecOne reports it.
Stmt sharedServerRemove = stmts.add(
    {"sharedServerRemove", F::ExecOne,
     "DELETE FROM server_shares WHERE id=$2 AND server_id IN (SELECT id FROM servers WHERE user_id=$1)",
     L::Pairs, {{"userID"}, {"slug"}}});
// $1 is the receiver, but u is the server's owner, whose name and address are returned. The
// receiver is matched only through the verified address.
Stmt sharedServerReceiverGetInfoBySlug = stmts.add(
    {"sharedServerReceiverGetInfoBySlug", F::QueryRow,
     "SELECT u.name, u.email FROM server_shares ss JOIN servers s ON ss.server_id = s.id JOIN users u ON "
     "s.user_id = u.id WHERE ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id = $2",
     L::Pairs, {{"userID"}, {"ssID"}}});
Stmt sharedServerOwnerGetInfoBySlug = stmts.add(
    {"sharedServerOwnerGetInfoBySlug", F::QueryRow,
     "SELECT u.name, u.email, s.name, ss.invite_slug, ss.receiver_email FROM server_shares ss JOIN servers "
     "s ON ss.server_id = s.id JOIN users u ON s.user_id = u.id WHERE u.id = $1 AND ss.id = $2",
     L::Pairs, {{"userID"}, {"ssID"}}});
}  // namespace stmt

const StatementGroup& sharingStatements() { return stmts; }

// Runs as one write transaction: find the own server, look for the receiver's account, leave early
// if there is access already, then insert the share and read the owner's profile for the
// invitation. The early exits are successes with HasAccess set, not errors.
util::Result<ShareInfo> SharingDB::ShareServer(int64_t uid, const std::string& serverName,
                                               const std::string& email) {
  const MainDQL& dql = *dql_;
  return inTx<ShareInfo>(*dal_, true, [&](Tx& tx) -> util::Result<ShareInfo> {
    const std::string shareID = util::MakeSlug();
    auto server = dql.queryRow<int64_t>(tx, stmt::getServerID, {uid, serverName});
    if (!server) return server.error();
    const int64_t serverID = std::get<0>(*server);

    // 0 stands for an address without an account; it decides below whether an invitation slug is
    // made.
    int64_t recvID = 0;
    auto recv = dql.queryRow<int64_t>(tx, stmt::userGetIDForEmail, {email});
    if (recv) {
      // ErrNoRows is an expected outcome here, since a server may be shared with someone who has
      // not signed up. Other errors end the call.
      recvID = std::get<0>(*recv);
    } else if (!recv.error().is(ErrNoRows)) {
      return recv.error();
    }
    if (recvID != 0 && recvID == uid) {
      VLOG("shareserver: attempt to share server {} with self {}", serverName, email);
      return ShareInfo{.HasAccess = true};
    }

    auto exists = dql.queryRow<bool>(tx, stmt::sharedServerExists, {serverID, email});
    if (exists) {
      VLOG("shareserver: server {} already shared with {}", serverName, email);
      return ShareInfo{.HasAccess = true};
    }
    // Only ErrNoRows, meaning no share yet, may go on to the insert; a failed lookup must not be
    // taken for a missing share.
    if (!exists.error().is(ErrNoRows)) return exists.error();

    std::string inviteSlug = recvID == 0 ? util::MakeSlug() : std::string();
    // A receiver with an account gets a default Param instead of an empty string;
    // SharedServerOwnerGetInfoBySlug reads the column as an optional and gives empty for a missing
    // value.
    Param invite = inviteSlug.empty() ? Param() : Param(inviteSlug);
    if (util::Error err = dql.execOne(tx, stmt::sharedServerAdd, {shareID, serverID, email, invite}); !err.ok()) return err;

    // Uses readProfile with the open tx, because UserGetProfile would start a transaction of its
    // own.
    auto owner = readProfile(dql, tx, uid);
    if (!owner) return owner.error();

    ShareInfo info;
    info.ShareID = shareID;
    // inviteSlug and the owner's strings are moved from here on, so later lines, the log call
    // included, must not use them.
    info.InviteSlug = std::move(inviteSlug);
    info.OwnerEmail = std::move(owner->Email);
    info.OwnerName = std::move(owner->Name);
    VLOG("shared server: id={} server={}/{} srcUserID={} recvUserID={} email={}", shareID, serverID, serverName,
         uid, recvID, email);
    return info;
  });
}

util::Error SharingDB::UnshareServer(int64_t uid, const std::string& shareID) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::sharedServerRemove, {uid, shareID}); });
}

util::Result<bool> SharingDB::ServerIsOwn(int64_t uid, const std::string& serverName) {
  return inTx<bool>(*dal_, false, [&](Tx& tx) -> util::Result<bool> {
    auto row = dql_->queryRow<bool>(tx, stmt::serverIsOwn, {uid, serverName});
    if (!row) return row.error();
    return true;
  });
}

util::Result<std::vector<ServerShare>> SharingDB::SharedServerGetShares(int64_t uid, const std::string& serverName) {
  std::vector<ServerShare> out;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) {
    return dql.queryRows<std::string, std::string, std::optional<std::string>, bool>(
        tx, stmt::sharedServerGetShares, {uid, serverName},
        [&](std::string id, std::string email, std::optional<std::string> name, bool active) {
          out.push_back({std::move(id), std::move(email), name.value_or(""), active});
          return true;
        });
  });
  // Rows gathered before a failure are dropped with the error, so a caller never takes a partial
  // list for the full one.
  if (!err.ok()) return err;
  return out;
}

util::Result<ShareOwner> SharingDB::SharedServerReceiverGetInfoBySlug(int64_t uid, const std::string& shareID) {
  return inTx<ShareOwner>(*dal_, false, [&](Tx& tx) -> util::Result<ShareOwner> {
    auto row = dql_->queryRow<std::string, std::string>(tx, stmt::sharedServerReceiverGetInfoBySlug, {uid, shareID});
    if (!row) return row.error();
    return ShareOwner{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
  });
}

util::Result<ServerShareOwnerInfoBySlug> SharingDB::SharedServerOwnerGetInfoBySlug(int64_t uid,
                                                                                const std::string& shareID) {
  return inTx<ServerShareOwnerInfoBySlug>(*dal_, false, [&](Tx& tx) -> util::Result<ServerShareOwnerInfoBySlug> {
    // The types follow the SELECT's column order. Four of the five are text, so the compiler would
    // not notice two swapped columns; change the statement, this list and the names below
    // together.
    auto row = dql_->queryRow<std::string, std::string, std::string, std::optional<std::string>, std::string>(
        tx, stmt::sharedServerOwnerGetInfoBySlug, {uid, shareID});
    if (!row) return row.error();
    auto& [ownerName, ownerEmail, serverName, invite, recv] = *row;
    return ServerShareOwnerInfoBySlug{std::move(ownerName), std::move(ownerEmail), std::move(serverName),
                                      invite.value_or(""), std::move(recv)};
  });
}

}  // namespace db
