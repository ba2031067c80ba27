// Records of user accounts as storage hands them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/pq.h"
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
  int64_t AccountType = 0;  // 1: signed up, 2: made by accepting an invitation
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

}  // namespace db
