// User accounts: the records storage hands out and their part of MainDB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/pq.h"
#include "db/storage.h"
#include "util/result.h"

namespace db {

class MainDQL;
class Tx;

struct UserProfile {
  std::string Email;
  std::string Name;
  std::string Company;
  std::string APIKey;  // empty for accounts made by invitation
  bool WeeklyUpdate = false;
  std::optional<TimePoint> EmailVerifiedAt;  // none while the address is not verified
  std::string EmailVerifySlug;
  int64_t AccountType = 0;  // api::account::Type
};

// What the login needs: the account's id and its password hash.
struct UserLogin {
  int64_t ID = 0;
  std::string Password;
};

// An open invitation: the receiver's address and the name of the owner of
// the shared server.
struct Invitation {
  std::string Email;
  std::string OwnerName;
};

// The profile of user uid inside the caller's transaction.
util::Result<UserProfile> readProfile(const MainDQL& dql, Tx& tx, int64_t uid);

// True for an error of the PostgreSQL server with SQLSTATE 23505.
bool isUniqueViolation(const util::Error& err);

// The user accounts. Lookups of missing rows give ErrNoRows; updates of
class UserDB : public virtual StorageCore {
 public:
  // missing rows ErrUnexpectedRowCount.
  // A signed-up account (type 1); ErrEmailExists when address, key or slug is taken.
  util::Result<int64_t> UserAdd(const std::string& name, const std::string& email, const std::string& company,
                                const std::string& password, const std::string& apikey,
                                const std::string& verifySlug);
  // An account (type 2, verified) that accepts the invitation in the same transaction.
  util::Result<int64_t> UserAddByInvite(const std::string& name, const std::string& email,
                                        const std::string& company, const std::string& password,
                                        const std::string& inviteSlug, const std::string& verifySlug);
  util::Result<Invitation> InviteInfo(const std::string& inviteSlug);
  util::Result<UserLogin> UserGet(const std::string& email);
  util::Result<std::string> UserGetEncoded(int64_t uid);
  util::Error UserUpdatePassword(int64_t uid, const std::string& password);
  util::Error UserUpdateAPIKey(int64_t uid, const std::string& apikey);
  util::Result<UserProfile> UserGetProfile(int64_t uid);
  util::Error UserUpdateProfile(int64_t uid, const std::string& name, const std::string& company, bool weekly);
  // False (no error) when no account has the address.
  util::Result<bool> UserUpdateResetSlug(const std::string& email, const std::string& slug);
  // The address of the account whose reset slug was stored after notBefore.
  util::Result<std::string> UserGetResetSlug(const std::string& slug, TimePoint notBefore);
  // False (no error) when no account has the slug.
  util::Result<bool> UserResetPass(const std::string& slug, const std::string& password);
  util::Error UserSetEmailVerifySlug(int64_t uid, const std::string& slug);
  util::Error UserSetEmailVerified(const std::string& slug);
  util::Result<int64_t> UserGetAccountType(int64_t uid);
  // Deletes the shares the user received (only when the address is
  // verified), then the account (servers,
  // their shares and sessions go with it).
  util::Error UserDelete(int64_t uid);
};

namespace stmt {
extern Stmt userGetAccountType;  // also run by the server pages' data
}  // namespace stmt

}  // namespace db
