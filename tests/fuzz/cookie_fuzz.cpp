// The session cookie: the "Cookie" header, Base64, decryption and the
// record inside. Input is taken three ways: as the "Cookie" header of a
// request; as the plaintext of a cookie made with the right key (so the
// record decoder sees it); and as a record that must come back unchanged
// through the cookie.
#include "common.h"
#include "util/crypter.h"
#include "util/web/cookie.h"
#include "vantreld/web/webui.h"

namespace {

using vantreld::cookieData;

const util::Crypter& crypter() {
  static const util::Crypter c = *util::NewCrypter("0123456789abcdef");
  return c;
}

bool same(const cookieData& a, const cookieData& b) { return a.SessionID == b.SessionID && a.Expiry == b.Expiry; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& c = crypter();
  std::string in = fuzz::text(data, size);

  // A request as it arrives.
  util::web::Request r;
  r.headers.add("Cookie", in);
  cookieData rec;
  if (vantreld::getCookie(c, r, rec)) {
    // Only texts made with the key decrypt; their record encrypts again.
    auto again = c.EncryptGob(rec, "");
    if (!again) fuzz::fail("decrypted record does not encrypt", again.error().message());
  }
  for (const auto& k : util::web::ReadCookies(r)) {
    if (k.Name.empty()) fuzz::fail("cookie without a name", in);
    util::web::Response w;
    util::web::SetCookie(w, k);
  }
  if (auto b = util::Base64Decode(in)) {
    if (util::Base64Encode(*b) != in) fuzz::fail("Base64 text accepted in two forms", in);
  }

  // A cookie made with the key whose plaintext is the input.
  auto sealed = c.Encrypt(in, "");
  if (!sealed) fuzz::fail("encryption failed", sealed.error().message());
  auto opened = c.Decrypt(*sealed, "");
  if (!opened || *opened != in) fuzz::fail("decryption does not give the plaintext back");
  util::web::Request r2;
  r2.headers.add("Cookie", "a=b; vnsk=" + *sealed);
  cookieData got;
  if (vantreld::getCookie(c, r2, got)) {
    util::web::Response w;
    if (!vantreld::setCookie(c, w, got, false)) fuzz::fail("decoded record does not encrypt");
    util::web::Request r3;
    r3.headers.add("Cookie", w.headers.get("Set-Cookie").substr(0, w.headers.get("Set-Cookie").find(';')));
    cookieData back;
    if (!vantreld::getCookie(c, r3, back)) fuzz::fail("the cookie we set does not read back");
    if (!same(back, got)) fuzz::fail("record changes through the cookie", got.SessionID, back.SessionID);
  }
  return 0;
}
