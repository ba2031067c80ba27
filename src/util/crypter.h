// Authenticated encryption of small records into printable text: AES-GCM
// with a 12-byte random nonce and a 16-byte tag; the text is the standard,
// padded Base64 of nonce followed by ciphertext and tag.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "util/json/writer.h"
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

// Records for EncryptGob/DecryptGob name their fields once:
//
//   struct cookieData {
//     std::string SessionID;
//     int64_t Expiry = 0;
//     static constexpr auto gob_fields() {
//       return std::make_tuple(util::GobField{"SessionID", &cookieData::SessionID},
//                              util::GobField{"Expiry", &cookieData::Expiry});
//     }
//   };
//
// The bytes are a JSON object from field name to value, so they carry names
// and types and stay readable by later builds. Field types: std::string
// (valid UTF-8), bool, integers, double, std::vector<std::string>.
template <typename T, typename M>
struct GobField {
  std::string_view name;
  M T::*member;
};
template <typename T, typename M>
GobField(const char*, M T::*) -> GobField<T, M>;

namespace gob {

Error write_value(json::Writer& w, std::string_view name, const std::string& v);
Error write_value(json::Writer& w, std::string_view name, const std::vector<std::string>& v);
Error write_value(json::Writer& w, std::string_view name, bool v);
Error write_value(json::Writer& w, std::string_view name, double v);
Error write_int(json::Writer& w, std::string_view name, int64_t v);
Error write_uint(json::Writer& w, std::string_view name, uint64_t v);

Error read_value(simdjson::dom::element e, std::string_view name, std::string& v);
Error read_value(simdjson::dom::element e, std::string_view name, std::vector<std::string>& v);
Error read_value(simdjson::dom::element e, std::string_view name, bool& v);
Error read_value(simdjson::dom::element e, std::string_view name, double& v);
Error read_int(simdjson::dom::element e, std::string_view name, int64_t min, int64_t max, int64_t& v);
Error read_uint(simdjson::dom::element e, std::string_view name, uint64_t max, uint64_t& v);

template <typename M>
Error write_field(json::Writer& w, std::string_view name, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return write_value(w, name, v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    return write_int(w, name, v);
  } else if constexpr (std::is_integral_v<M>) {
    return write_uint(w, name, v);
  } else {
    return write_value(w, name, v);
  }
}

template <typename M>
Error read_field(simdjson::dom::element e, std::string_view name, M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return read_value(e, name, v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t x = 0;
    Error err = read_int(e, name, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), x);
    if (!err) v = static_cast<M>(x);
    return err;
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t x = 0;
    Error err = read_uint(e, name, std::numeric_limits<M>::max(), x);
    if (!err) v = static_cast<M>(x);
    return err;
  } else {
    return read_value(e, name, v);
  }
}

// Parses bytes as a JSON object; the document lives in parser.
Result<simdjson::dom::object> parse_object(simdjson::dom::parser& parser, std::string_view bytes);

}  // namespace gob

// Serialises a record as described above.
template <typename T>
Result<std::string> GobEncode(const T& rec) {
  json::Writer w;
  w.begin_object();
  Error err;
  std::apply([&](const auto&... f) { ((err = err ? err : gob::write_field(w, f.name, rec.*(f.member))), ...); },
             T::gob_fields());
  if (err) return err;
  w.end_object();
  return w.take();
}

// Fills the fields of rec found in bytes; fields absent from bytes keep
// their values, a value of another type is an error, unknown names are ignored.
template <typename T>
Error GobDecode(std::string_view bytes, T& rec) {
  simdjson::dom::parser parser;
  auto obj = gob::parse_object(parser, bytes);
  if (!obj) return obj.error();
  Error err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (err) return;
          simdjson::dom::element e;
          if (obj->at_key(field.name).get(e) != simdjson::SUCCESS) return;  // absent
          err = gob::read_field(e, field.name, rec.*(field.member));
        };
        (one(f), ...);
      },
      T::gob_fields());
  return err;
}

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
