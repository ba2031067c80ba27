// Authenticated encryption of small records into printable text: AES-GCM
// with a 12-byte random nonce and a 16-byte tag; the text is the standard,
// padded Base64 of nonce followed by ciphertext and tag. Records go through
// their gob form (util/json/gob.h). A Crypter is immutable: safe to share
// between threads.
#pragma once

#include <string>
#include <string_view>

#include "util/json/gob.h"
#include "util/result.h"

namespace util {

// Decoded text shorter than the nonce.
inline const ErrorKind ErrCryptInvalidInput{"invalid input"};
// Wrong key, altered text or other additional data.
inline const ErrorKind ErrCryptAuth{"cipher: message authentication failed"};

// Standard Base64 (RFC 4648 section 4) with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);
// Strict: rejects other characters, missing padding and non-zero pad bits,
// so that every change to a valid text changes the decoded bytes or fails.
Result<std::string> Base64Decode(std::string_view text);

class Crypter {
 public:
  // Encrypts plaintext, authenticating ad as well; a fresh nonce each time.
  Result<std::string> Encrypt(std::string_view plaintext, std::string_view ad) const;
  // Reverses Encrypt: ErrCryptInvalidInput, a Base64 error or ErrCryptAuth.
  Result<std::string> Decrypt(std::string_view text, std::string_view ad) const;

  template <typename T>
  Result<std::string> EncryptGob(const T& rec, std::string_view ad) const {
    auto bytes = GobEncode(rec);
    if (!bytes) return bytes.error();
    return Encrypt(*bytes, ad);
  }

  template <typename T>
  Error DecryptGob(std::string_view text, std::string_view ad, T& rec) const {
    auto bytes = Decrypt(text, ad);
    if (!bytes) return bytes.error();
    return GobDecode(*bytes, rec);
  }

 private:
  friend Result<Crypter> NewCrypter(std::string_view key);
  std::string key_;  // 16, 24 or 32 bytes: AES-128, -192 or -256
};

// Key of 16, 24 or 32 bytes; any other length is an error.
Result<Crypter> NewCrypter(std::string_view key);

}  // namespace util
