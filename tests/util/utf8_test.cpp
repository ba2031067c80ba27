// Unicode trimming and lower-casing.
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(UTF8, TrimUnicodeSpace) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},          // U+00A0, U+3000
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},            // U+2000, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},            // U+200B is no space
      {"\xC2\x85\xE2\x80\xA8", ""},                  // U+0085, U+2028
      {"x\xC3\xA9", "x\xC3\xA9"},                    // a letter at the end stays
      {"\xFF x \xFF", "\xFF x \xFF"},                // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(UTF8, Lower) {
  EXPECT_EQ(util::utf8Lower("Bob@Example.COM"), "bob@example.com");
  EXPECT_EQ(util::utf8Lower("\xC3\x84RGER \xCE\xA3"), "\xC3\xA4rger \xCF\x83");  // Ä, Σ
  EXPECT_EQ(util::utf8Lower("a\xFF" "B"), "a\xFF" "b");
}

}  // namespace
