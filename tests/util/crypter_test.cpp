/*
 * Checks three layers that build on each other: strict Base64, encryption to a Base64 text holding
 * nonce, ciphertext and tag, and records that are serialised and then encrypted. A record type
 * lists its stored names and members in `gob_fields`, and the Gob functions work from that list.
 * The tests go through both directions and then make sure that changed, short or wrongly shaped
 * input gives an error, and often which error.
 */
#include "util/crypter.h"

#include <gtest/gtest.h>

namespace {

// The names in `gob_fields` are what is stored, and their order is the order of the output.
// Renaming a member alone leaves stored records readable; changing its string does not.
struct cookieData {
  std::string SessionID;
  int64_t Expiry = 0;
  static constexpr auto gob_fields() {
    return std::make_tuple(util::GobField{"SessionID", &cookieData::SessionID},
                           util::GobField{"Expiry", &cookieData::Expiry});
  }
};

// Covers the remaining kinds of field: bool, 32-bit and unsigned 64-bit integers, floating point
// and a list. The tests fill it by position, so the order of the members matters.
struct wideRecord {
  std::string Text;
  bool Flag = false;
  int32_t Small = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  std::vector<std::string> Names;
  static constexpr auto gob_fields() {
    return std::make_tuple(util::GobField{"Text", &wideRecord::Text}, util::GobField{"Flag", &wideRecord::Flag},
                           util::GobField{"Small", &wideRecord::Small}, util::GobField{"Big", &wideRecord::Big},
                           util::GobField{"Ratio", &wideRecord::Ratio}, util::GobField{"Names", &wideRecord::Names});
  }
};

// The default key is fixed, so crypters made without an argument can read each other's texts; the
// binding test passes two different keys instead.
util::Crypter make(std::string key = std::string(16, 'k')) {
  auto c = util::NewCrypter(key);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

// Replaces one Base64 character by another valid one.
std::string flip(std::string s, size_t i) {
  // The new character always differs from the old one and stays in the alphabet: 'A' becomes 'B',
  // anything else becomes 'A'. A refusal therefore cannot come from an illegal character.
  s[i] = s[i] == 'A' ? 'B' : 'A';
  return s;
}

}  // namespace

TEST(Base64, KnownVectorsAndStrictness) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::Base64Encode(c.raw), c.text);
    auto back = util::Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  // Wrong length, other alphabets, padding in the middle, non-zero pad bits, line breaks.
  for (std::string bad : {"Zg=", "Zm9", "Zm-v", "Zm_v", "Zg==Zm9v", "Zh==", "Zm9=", "Zm9v\nZm9v", "=Zm9"}) {
    // "Zh==" differs from "Zg==" only in bits that padding discards, and would give the same "f".
    // Refusing it keeps exactly one text for each byte string.
    EXPECT_FALSE(util::Base64Decode(bad).ok()) << bad;
  }
}

TEST(Crypter, KeyLengths) {
  for (size_t n : {16, 24, 32}) {
    auto c = util::NewCrypter(std::string(n, 'x'));
    ASSERT_TRUE(c.ok()) << n;
    auto text = c->Encrypt("hello", "");
    ASSERT_TRUE(text.ok());
    auto plain = c->Decrypt(*text, "");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "hello");
  }
  // The lengths next to the valid ones, and the empty key: a key is neither padded nor cut to fit.
  // The message repeats the refused length.
  for (size_t n : {0, 15, 17, 31, 33}) {
    auto c = util::NewCrypter(std::string(n, 'x'));
    ASSERT_FALSE(c.ok()) << n;
    EXPECT_EQ(c.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(Crypter, RoundTripFreshNonceAndLength) {
  auto c = make();
  // Covers nothing, one byte, zero bytes and a longer text; the run of zero bytes would come back
  // short if anything treated it as a C string.
  for (std::string plain : {std::string(), std::string("x"), std::string(100, '\0'), std::string(1000, 'z')}) {
    auto a = c.Encrypt(plain, "");
    auto b = c.Encrypt(plain, "");
    ASSERT_TRUE(a.ok() && b.ok());
    // Same key and same text, yet different output, because a fresh nonce goes into each call.
    EXPECT_NE(*a, *b);
    // The nonce takes 12 bytes and the tag 16, hence 28 on top of the text; Base64 then turns each
    // started group of 3 bytes into 4 characters. For 100 bytes that is 4 * (130 / 3) = 172.
    EXPECT_EQ(a->size(), 4 * ((28 + plain.size() + 2) / 3));
    for (const auto& t : {*a, *b}) {
      auto back = c.Decrypt(t, "");
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
  auto empty = c.Encrypt("", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 40u);
  // 28 bytes are nine full groups and one byte over, which ends in two padding characters.
  EXPECT_EQ(empty->substr(38), "==");
}

TEST(Crypter, EveryChangedCharacterFails) {
  auto c = make();
  auto text = c.Encrypt("session-record", "");
  ASSERT_TRUE(text.ok());
  for (size_t i = 0; i < text->size(); i++) {
    // Padding carries no data and is left alone. This text has 14 + 28 = 42 bytes, exactly 56
    // characters without padding, so the line matters only if the text changes length.
    if ((*text)[i] == '=') continue;
    auto r = c.Decrypt(flip(*text, i), "");
    EXPECT_FALSE(r.ok()) << "position " << i;
  }
}

TEST(Crypter, ShortInputs) {
  auto c = make();
  // 11 bytes: shorter than the nonce.
  auto r = c.Decrypt(util::Base64Encode(std::string(11, 'n')), "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(util::ErrCryptInvalidInput));
  EXPECT_EQ(r.error().message(), "invalid input");
  // 12..27 bytes: a nonce but no room for the tag.
  for (size_t n : {12, 20, 27}) {
    auto s = c.Decrypt(util::Base64Encode(std::string(n, 'n')), "");
    ASSERT_FALSE(s.ok()) << n;
    // From 12 bytes on, the nonce can be read, and the missing tag counts as failed
    // authentication, not as invalid input. The shortest text that can succeed has 28 bytes.
    EXPECT_TRUE(s.error().is(util::ErrCryptAuth)) << n;
  }
  // Not Base64 at all.
  auto b = c.Decrypt("not base64!", "");
  ASSERT_FALSE(b.ok());
  // A decoding failure keeps its own error, so callers can tell it from input that is merely too
  // short.
  EXPECT_FALSE(b.error().is(util::ErrCryptInvalidInput));
}

TEST(Crypter, KeyAndAdditionalDataBind) {
  auto c1 = make(std::string(16, 'a'));
  auto c2 = make(std::string(16, 'b'));
  auto text = c1.Encrypt("payload", "ad-1");
  ASSERT_TRUE(text.ok());
  // The matching pair has to work first; only then do the failures below show that the key or the
  // additional data made the difference.
  EXPECT_TRUE(c1.Decrypt(*text, "ad-1").ok());
  EXPECT_TRUE(c2.Decrypt(*text, "ad-1").error().is(util::ErrCryptAuth));
  EXPECT_TRUE(c1.Decrypt(*text, "").error().is(util::ErrCryptAuth));
  EXPECT_TRUE(c1.Decrypt(*text, "ad-2").error().is(util::ErrCryptAuth));
}

TEST(Crypter, GobRoundTrip) {
  auto c = make();
  cookieData in{"AbCdEfGhIjKlMnOpQrStUv", 1700000000};
  auto text = c.EncryptGob(in, "");
  ASSERT_TRUE(text.ok());
  cookieData out;
  ASSERT_TRUE(c.DecryptGob(*text, "", out).ok());
  EXPECT_EQ(out.SessionID, in.SessionID);
  EXPECT_EQ(out.Expiry, in.Expiry);

  // Values that a careless encoding would change: a two-byte UTF-8 character, markup signs, a
  // quote, an empty list item, and the largest 64-bit number, which a double cannot hold exactly.
  // 0.25 is exact in binary, so it can be compared with ==.
  wideRecord w{"caf\xc3\xa9 <&>", true, -7, 18446744073709551615ull, 0.25, {"a", "", "b\"c"}};
  auto wt = c.EncryptGob(w, "");
  ASSERT_TRUE(wt.ok());
  wideRecord back;
  ASSERT_TRUE(c.DecryptGob(*wt, "", back).ok());
  EXPECT_EQ(back.Text, w.Text);
  EXPECT_EQ(back.Flag, true);
  EXPECT_EQ(back.Small, -7);
  EXPECT_EQ(back.Big, w.Big);
  EXPECT_EQ(back.Ratio, 0.25);
  EXPECT_EQ(back.Names, w.Names);
}

// The serialised form is read by later starts of the daemon: its layout is fixed.
TEST(Crypter, GobLayoutIsStable) {
  auto bytes = util::GobEncode(cookieData{"s1", 42});
  ASSERT_TRUE(bytes.ok());
  // Compares the bytes themselves: fields in `gob_fields` order, no spaces, integers without
  // quotes. A round trip alone would not notice a change made on both sides.
  EXPECT_EQ(*bytes, R"({"SessionID":"s1","Expiry":42})");
}

TEST(Crypter, GobDecodeRules) {
  // Absent fields keep their values, unknown names are ignored.
  cookieData rec{"keep", 5};
  ASSERT_TRUE(util::GobDecode(R"({"Expiry":9,"Other":[1,2]})", rec).ok());
  EXPECT_EQ(rec.SessionID, "keep");
  EXPECT_EQ(rec.Expiry, 9);

  struct Case {
    std::string bytes;
  } bad[] = {
      {R"({"SessionID":5})"},                // number for text
      {R"({"Expiry":"9"})"},                 // text for integer
      {R"({"Expiry":1.5})"},                 // fraction for integer
      {R"(["SessionID"])"},                  // not a record
      {R"({"SessionID":"x")"},               // cut short
  };
  // A fresh record for each input, so nothing carries over from the one before.
  for (const auto& b : bad) {
    cookieData r;
    EXPECT_FALSE(util::GobDecode(b.bytes, r).ok()) << b.bytes;
  }
  wideRecord w;
  // 2^32 cut to 32 bits would be 0; the value is refused and not wrapped. The same goes for -1 in
  // an unsigned field below.
  EXPECT_FALSE(util::GobDecode(R"({"Small":4294967296})", w).ok());  // out of int32 range
  EXPECT_FALSE(util::GobDecode(R"({"Big":-1})", w).ok());
  // List items are checked one by one: a good first item does not excuse a number after it.
  EXPECT_FALSE(util::GobDecode(R"({"Names":["a",1]})", w).ok());

  // Text that is not UTF-8 cannot be written without change, so it is refused.
  EXPECT_FALSE(util::GobEncode(cookieData{"bad\xff", 1}).ok());
}

TEST(Crypter, DecryptGobWithWrongShapeFails) {
  auto c = make();
  // Encrypts the raw text directly, so it decrypts without error and the failure can only come
  // from reading a number into a text field.
  auto text = c.Encrypt(R"({"SessionID":1})", "");
  ASSERT_TRUE(text.ok());
  cookieData out;
  EXPECT_FALSE(c.DecryptGob(*text, "", out).ok());
  // "AAAA" decodes to three bytes, fewer than a nonce, and the error from decryption reaches the
  // caller with its kind intact.
  EXPECT_TRUE(c.DecryptGob("AAAA", "", out).is(util::ErrCryptInvalidInput));
}
