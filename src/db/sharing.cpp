// Server sharing: storing, listing, describing and removing shares.
#include "db/sharing.h"

#include "db/maindb.h"
#include "util/log.h"
#include "util/slug.h"

namespace db {

util::Result<ShareInfo> MainDB::ShareServer(int64_t uid, const std::string& serverName,
                                                           const std::string& email) {
  const MainDQL& dql = *dql_;
  return inTx<ShareInfo>(*dal_, true, [&](Tx& tx) -> util::Result<ShareInfo> {
    const std::string shareID = util::MakeSlug();
    auto server = dql.queryRow<int64_t>(tx, Stmt::getServerID, {uid, serverName});
    if (!server) return server.error();
    const int64_t serverID = std::get<0>(*server);

    int64_t recvID = 0;
    auto recv = dql.queryRow<int64_t>(tx, Stmt::userGetIDForEmail, {email});
    if (recv) {
      recvID = std::get<0>(*recv);
    } else if (!recv.error().is(ErrNoRows)) {
      return recv.error();
    }
    if (recvID != 0 && recvID == uid) {
      VLOG("shareserver: attempt to share server {} with self {}", serverName, email);
      return ShareInfo{.HasAccess = true};
    }

    auto exists = dql.queryRow<bool>(tx, Stmt::sharedServerExists, {serverID, email});
    if (exists) {
      VLOG("shareserver: server {} already shared with {}", serverName, email);
      return ShareInfo{.HasAccess = true};
    }
    if (!exists.error().is(ErrNoRows)) return exists.error();

    std::string inviteSlug = recvID == 0 ? util::MakeSlug() : std::string();
    Param invite = inviteSlug.empty() ? Param() : Param(inviteSlug);
    if (util::Error err = dql.execOne(tx, Stmt::sharedServerAdd, {shareID, serverID, email, invite})) return err;

    auto owner = readProfile(dql, tx, uid);
    if (!owner) return owner.error();

    ShareInfo info;
    info.ShareID = shareID;
    info.InviteSlug = std::move(inviteSlug);
    info.OwnerEmail = std::move(owner->Email);
    info.OwnerName = std::move(owner->Name);
    VLOG("shared server: id={} server={}/{} srcUserID={} recvUserID={} email={}", shareID, serverID, serverName,
         uid, recvID, email);
    return info;
  });
}

util::Error MainDB::UnshareServer(int64_t uid, const std::string& shareID) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::sharedServerRemove, {uid, shareID}); });
}

util::Result<bool> MainDB::ServerIsOwn(int64_t uid, const std::string& serverName) {
  return inTx<bool>(*dal_, false, [&](Tx& tx) -> util::Result<bool> {
    auto row = dql_->queryRow<bool>(tx, Stmt::serverIsOwn, {uid, serverName});
    if (!row) return row.error();
    return true;
  });
}

util::Result<std::vector<ServerShare>> MainDB::SharedServerGetShares(int64_t uid, const std::string& serverName) {
  std::vector<ServerShare> out;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) {
    return dql.queryRows<std::string, std::string, std::optional<std::string>, bool>(
        tx, Stmt::sharedServerGetShares, {uid, serverName},
        [&](std::string id, std::string email, std::optional<std::string> name, bool active) {
          out.push_back({std::move(id), std::move(email), name.value_or(""), active});
          return true;
        });
  });
  if (err) return err;
  return out;
}

util::Result<ShareOwner> MainDB::SharedServerReceiverGetInfoBySlug(int64_t uid, const std::string& shareID) {
  return inTx<ShareOwner>(*dal_, false, [&](Tx& tx) -> util::Result<ShareOwner> {
    auto row = dql_->queryRow<std::string, std::string>(tx, Stmt::sharedServerReceiverGetInfoBySlug, {uid, shareID});
    if (!row) return row.error();
    return ShareOwner{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
  });
}

util::Result<ServerShareOwnerInfoBySlug> MainDB::SharedServerOwnerGetInfoBySlug(int64_t uid,
                                                                                const std::string& shareID) {
  return inTx<ServerShareOwnerInfoBySlug>(*dal_, false, [&](Tx& tx) -> util::Result<ServerShareOwnerInfoBySlug> {
    auto row = dql_->queryRow<std::string, std::string, std::string, std::optional<std::string>, std::string>(
        tx, Stmt::sharedServerOwnerGetInfoBySlug, {uid, shareID});
    if (!row) return row.error();
    auto& [ownerName, ownerEmail, serverName, invite, recv] = *row;
    return ServerShareOwnerInfoBySlug{std::move(ownerName), std::move(ownerEmail), std::move(serverName),
                                      invite.value_or(""), std::move(recv)};
  });
}

}  // namespace db
