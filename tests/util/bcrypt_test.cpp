#include "util/bcrypt.h"

#include <gtest/gtest.h>

namespace {

using util::bcrypt::CompareHashAndPassword;
using util::bcrypt::GenerateFromPassword;

TEST(Bcrypt, HashesCompareAndSaltsDiffer) {
  auto a = GenerateFromPassword("Secret123", 4);
  auto b = GenerateFromPassword("Secret123", 4);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->rfind("$2b$04$", 0), 0u) << *a;
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CompareHashAndPassword(*a, "Secret123").ok());
  EXPECT_TRUE(CompareHashAndPassword(*b, "Secret123").ok());
  for (std::string wrong : {"secret123", "Secret12", "Secret1234", ""})
    EXPECT_TRUE(CompareHashAndPassword(*a, wrong).is(util::bcrypt::ErrMismatchedHashAndPassword)) << wrong;
}

TEST(Bcrypt, OlderTagCompares) {
  // The "$2a$" and "$2b$" forms differ only in their tag for passwords
  // under 255 bytes; hashes stored with either tag compare.
  auto self = GenerateFromPassword("password", 4);
  ASSERT_TRUE(self.ok());
  std::string as2a = "$2a$" + self->substr(4);
  EXPECT_TRUE(CompareHashAndPassword(as2a, "password").ok());
  EXPECT_FALSE(CompareHashAndPassword(as2a, "Password").ok());
}

TEST(Bcrypt, RefusedInputs) {
  EXPECT_FALSE(GenerateFromPassword("x", 3).ok());
  EXPECT_FALSE(GenerateFromPassword("x", 32).ok());
  EXPECT_FALSE(GenerateFromPassword(std::string(73, 'a'), 4).ok());
  EXPECT_TRUE(GenerateFromPassword(std::string(72, 'a'), 4).ok());
  // A NUL would cut the password short.
  EXPECT_FALSE(GenerateFromPassword(std::string("abc\0def", 7), 4).ok());
  auto h = GenerateFromPassword("abc", 4);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(CompareHashAndPassword(*h, std::string("abc\0def", 7)).is(util::bcrypt::ErrMismatchedHashAndPassword));
  auto bad = CompareHashAndPassword("not a hash", "abc");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.is(util::bcrypt::ErrMismatchedHashAndPassword));
}

}  // namespace
