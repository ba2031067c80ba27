/*
 * Hashes and checks passwords with one call, crypt_rn: hashing gives it a new random setting,
 * checking gives it the stored hash, whose leading part holds the cost and salt.
 */
#include "util/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace util::bcrypt {

namespace {

constexpr size_t kMaxPassword = 72;

// Looks at length and prefix only: "$2b$", two cost digits, "$", 22 characters of salt and 31 of
// hash make 60.
bool isBcrypt(std::string_view hash) {
  return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

}  // namespace

Result<std::string> GenerateFromPassword(std::string_view password, int cost) {
  if (cost < kMinCost || cost > kMaxCost) return errorf("crypto/bcrypt: cost {} is outside allowed range ({},{})", cost, kMinCost, kMaxCost);
  if (password.size() > kMaxPassword) return Error("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null and 0 make the library draw the random bytes itself.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
    return Error("bcrypt: cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || out[0] == '*') return Error("bcrypt: hashing failed");
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return hash;
}

Error CompareHashAndPassword(std::string_view hash, std::string_view password) {
  if (!isBcrypt(hash)) return Error("crypto/bcrypt: hashedSecret is not a bcrypt hash");
  // GenerateFromPassword refuses such passwords, so no hash of its making can match.
  if (password.size() > kMaxPassword || password.find('\0') != std::string_view::npos)
    return Error(ErrMismatchedHashAndPassword);
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // crypt_rn may report failure by a string that starts with '*'. Sizes are compared first because
  // CRYPTO_memcmp reads the full length from both.
  bool same = out && out[0] != '*' && std::string_view(out).size() == hash.size() &&
              CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  if (!same) return Error(ErrMismatchedHashAndPassword);
  return {};
}

}  // namespace util::bcrypt
