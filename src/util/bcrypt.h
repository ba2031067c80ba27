// bcrypt password hashes (the "$2b$" form) on the system's crypt library.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util::bcrypt {

inline const ErrorKind ErrMismatchedHashAndPassword{
    "crypto/bcrypt: hashedPassword is not the hash of the given password"};

inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;

// The hash of password with a fresh random salt at the given cost (4..31).
// Passwords longer than 72 bytes or holding a NUL byte are refused.
Result<std::string> GenerateFromPassword(std::string_view password, int cost);

// None when hash is the bcrypt hash of password; ErrMismatchedHashAndPassword
// when it is not; another error when hash is not a bcrypt hash.
Error CompareHashAndPassword(std::string_view hash, std::string_view password);

}  // namespace util::bcrypt
