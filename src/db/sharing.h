// Server sharing: the records storage hands out, the one rule by which a
// receiver's account matches a share, and sharing's part of MainDB.
//
// A share is bound to the receiver's e-mail address. The receiver side of a
// share counts only for an account whose address is verified: an address
// anyone could sign up with must not open another user's server. Every
// statement that finds a server through server_shares.receiver_email for a
// calling user compares against VANTREL_SQL_VERIFIED_EMAIL of that user's id;
// one that finds it by slug uses VANTREL_SQL_SERVER_ID_FOR_SLUG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/storage.h"

namespace db {

// The SQL text of the verified address of the user whose id is the
// parameter (e.g. "$1"): NULL, so matching nothing, while the address is
// not verified.
#define VANTREL_SQL_VERIFIED_EMAIL(param) \
  "(SELECT email FROM users WHERE id=" param " AND email_verified_at IS NOT NULL)"

// The SQL text of the id of the server that a user's slug names: the user's
// own server of that name, else the server of the share with that
// identifier received at the user's verified address; NULL when neither.
// An own server wins, so a share identifier that equals an own server's
// name cannot hide that server nor make the slug name two servers.
#define VANTREL_SQL_SERVER_ID_FOR_SLUG(user, slug)                                                    \
  "coalesce((SELECT id FROM servers WHERE user_id=" user " AND name=" slug "), (SELECT server_id FROM " \
  "server_shares WHERE receiver_email=" VANTREL_SQL_VERIFIED_EMAIL(user) " AND id=" slug "))"

// The result of sharing a server.
struct ShareInfo {
  std::string ShareID;     // empty when nothing was stored
  std::string InviteSlug;  // empty when the receiver has an account or nothing was stored
  std::string OwnerEmail;  // empty when nothing was stored
  std::string OwnerName;   // empty when nothing was stored
  bool HasAccess = false;  // nothing stored: the receiver is the owner or already has a share
};

// One share of an own server.
struct ServerShare {
  std::string Slug;       // the share identifier
  std::string RecvEmail;  // the receiver's address
  std::string RecvName;   // the name of the account with that address; empty when there is none
  bool Active = false;    // an account with exactly that address exists and is verified
  bool operator==(const ServerShare&) const = default;
};

// One share made by the user, as the invitation resend needs it.
struct ServerShareOwnerInfoBySlug {
  std::string OwnerName;
  std::string OwnerEmail;
  std::string ServerName;
  std::string InviteSlug;  // empty when the share has no invitation
  std::string RecvEmail;
};

// The owner of a server shared with the user.
struct ShareOwner {
  std::string Name;
  std::string Email;
};

// Server sharing. A share binds an own server to a receiver address.
class SharingDB : public virtual StorageCore {
 public:
  // Shares an own server; HasAccess (nothing stored) for the owner's own
  // address or an address that has a share already; ErrNoRows when the
  // user has no server of that name. An address without an account gets an
  // invitation slug.
  util::Result<ShareInfo> ShareServer(int64_t uid, const std::string& serverName, const std::string& email);
  // Removes a share of an own server; ErrUnexpectedRowCount for any other id.
  util::Error UnshareServer(int64_t uid, const std::string& shareID);
  // True, or false with ErrNoRows when the user has no server of that name.
  util::Result<bool> ServerIsOwn(int64_t uid, const std::string& serverName);
  // The shares of an own server, in the database's order; empty for a
  // name that is not the user's.
  util::Result<std::vector<ServerShare>> SharedServerGetShares(int64_t uid, const std::string& serverName);
  // The owner of a server shared with the user (verified address) by this
  // share; ErrNoRows otherwise.
  util::Result<ShareOwner> SharedServerReceiverGetInfoBySlug(int64_t uid, const std::string& shareID);
  // A share of an own server; ErrNoRows otherwise.
  util::Result<ServerShareOwnerInfoBySlug> SharedServerOwnerGetInfoBySlug(int64_t uid, const std::string& shareID);
};

}  // namespace db
