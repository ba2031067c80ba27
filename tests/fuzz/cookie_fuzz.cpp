// The session cookie's value: Base64, decryption and the record inside.
// Input is taken three ways: as the cookie text itself; as the plaintext of
// a cookie made with the right key (so the record decoder sees it); and as a
// record that must come back unchanged through encryption.
#include "common.h"
#include "util/crypter.h"

namespace {

struct cookieData {
  std::string SessionID;
  int64_t Expiry = 0;
  bool operator==(const cookieData&) const = default;
  static constexpr auto gob_fields() {
    return std::make_tuple(util::GobField{"SessionID", &cookieData::SessionID},
                           util::GobField{"Expiry", &cookieData::Expiry});
  }
};

const util::Crypter& crypter() {
  static const util::Crypter c = *util::NewCrypter("0123456789abcdef");
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& c = crypter();
  std::string in = fuzz::text(data, size);

  // A cookie as it arrives.
  cookieData rec;
  if (!c.DecryptGob(in, "", rec)) {
    // Only texts made with the key decrypt; those re-encode to an equal record.
    auto again = c.EncryptGob(rec, "");
    if (!again) fuzz::fail("decrypted record does not encrypt", again.error().message());
  }
  if (auto b = util::Base64Decode(in)) {
    if (util::Base64Encode(*b) != in) fuzz::fail("Base64 text accepted in two forms", in);
  }

  // A cookie made with the key whose plaintext is the input.
  auto sealed = c.Encrypt(in, "");
  if (!sealed) fuzz::fail("encryption failed", sealed.error().message());
  auto opened = c.Decrypt(*sealed, "");
  if (!opened || *opened != in) fuzz::fail("decryption does not give the plaintext back");
  if (c.Decrypt(*sealed, "x")) fuzz::fail("other additional data accepted");
  cookieData got;
  if (!c.DecryptGob(*sealed, "", got)) {
    auto sealed2 = c.EncryptGob(got, "");
    if (!sealed2) fuzz::fail("decoded record does not encrypt", sealed2.error().message());
    cookieData back;
    if (auto err = c.DecryptGob(*sealed2, "", back)) fuzz::fail("re-encrypted record does not decrypt", err.message());
    if (!(back == got)) fuzz::fail("record changes through the cookie", got.SessionID, back.SessionID);
  }
  return 0;
}
