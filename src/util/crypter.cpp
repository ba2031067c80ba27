/*
 * Seals a plaintext into printable text and opens it again with OpenSSL's EVP calls. Encrypt fills
 * one buffer with nonce, ciphertext and tag and passes it to Base64Encode; Decrypt runs
 * Base64Decode, cuts the same three parts out by their fixed sizes and hands back text only once
 * the tag has verified. NewCrypter checks the key length first, because both directions later pick
 * the cipher from that length alone.
 */
#include "util/crypter.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace util {

namespace {

// Both directions cut the record by these two sizes, so changing either makes texts already
// written undecryptable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for anything else. '=' is among the rest, which is how Base64Decode refuses
// padding in a wrong place.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error b64_error(size_t pos) { return errorf("illegal base64 data at input byte {}", pos); }

// The key length alone selects the AES variant; nullptr marks a length that NewCrypter must
// refuse.
const EVP_CIPHER* cipher_for(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" gives 0x4D616E, cut into 19, 22, 5 and 46, hence "TWFu".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // 0, 1 or 2 bytes are left. A single "M" gives the digits 19 and 16, hence "TQ==".
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // The reported position is the start of the incomplete group: 4 for a text of 7 characters.
  if (in.size() % 4 != 0) return b64_error(in.size() / 4 * 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    size_t pad = 0;
    // Only the final group may carry padding; a '=' anywhere else reaches b64_value and fails
    // there.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4 - pad; j++) {
      int d = b64_value(uint8_t(in[i + j]));
      if (d < 0) return b64_error(i + j);
      v |= uint32_t(d) << (18 - 6 * j);
    }
    out += char(v >> 16);
    if (pad == 2) {
      // Two digits carry 12 bits but the byte takes 8. "TR==" gives 0x4D1000, whose leftover
      // 0x1000 is refused, so "TQ==" stays the one spelling of "M".
      if (v & 0xffff) return b64_error(i + 1);  // bits that no byte uses
    } else {
      out += char((v >> 8) & 0xff);
      if (pad == 1) {
        if (v & 0xff) return b64_error(i + 2);
      } else {
        out += char(v & 0xff);
      }
    }
  }
  return out;
}

Result<Crypter> NewCrypter(std::string_view key) {
  if (!cipher_for(key.size())) return errorf("crypto/aes: invalid key size {}", key.size());
  Crypter c;
  c.key_ = std::string(key);
  return c;
}

Result<std::string> Crypter::Encrypt(std::string_view plaintext, std::string_view ad) const {
  // GCM ciphertext is as long as its plaintext, so the size is known up front: 5 bytes make a
  // record of 33, or 44 characters of text.
  std::string buf(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  // A nonce repeated under one key breaks GCM, so a failing random source ends the call instead of
  // leaving the zero fill in use.
  if (RAND_bytes(p, kNonceSize) != 1) return Error("secure random source failed");

  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the nonce length must be set before the nonce is loaded, additional data
  // goes in (with no output buffer) before the plaintext, and the tag exists only after the final
  // call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher_for(key_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key_), p) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(ad), int(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), p + kNonceSize, &len, u8(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), p + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, p + kNonceSize + plaintext.size()) != 1) {
    return Error("cipher: encryption failed");
  }
  return Base64Encode(buf);
}

Result<std::string> Crypter::Decrypt(std::string_view text, std::string_view ad) const {
  auto raw = Base64Decode(text);
  if (!raw) return raw.error();
  std::string_view in = *raw;
  if (in.size() < kNonceSize) return ErrCryptInvalidInput;
  // 12 to 27 bytes hold a nonce but no complete tag, which counts as failed authentication; 28
  // bytes are a valid record of an empty plaintext.
  if (in.size() < kNonceSize + kTagSize) return ErrCryptAuth;
  const size_t n = in.size() - kNonceSize - kTagSize;
  std::string_view nonce = in.substr(0, kNonceSize), body = in.substr(kNonceSize, n), tag = in.substr(kNonceSize + n);

  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Mirrors Encrypt, but the expected tag must be set before the final call, which does the
  // comparison. Decrypted bytes are already in out by then, so a failure at any step returns the
  // error and drops them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher_for(key_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key_), u8(nonce)) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(ad), int(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, u8(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<char*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    return ErrCryptAuth;
  }
  return out;
}

}  // namespace util
