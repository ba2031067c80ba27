#include "util/slug.h"

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

TEST(Slug, ShapeAndUniqueness) {
  const std::regex re("[A-Za-z0-9]{22}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string s = util::MakeSlug();
    ASSERT_TRUE(std::regex_match(s, re)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Slug, CodeShape) {
  const std::regex re("[0-9]{5}");
  for (int i = 0; i < 2000; i++) {
    std::string c = util::MakeCode();
    ASSERT_TRUE(std::regex_match(c, re)) << c;
  }
}

// Every character of the alphabet appears, with roughly equal frequency.
// 62 does not divide 256, so a plain modulo would favour the first 8
// characters by about 25%; the bounds below catch that.
TEST(Slug, UniformOverAlphabet) {
  std::map<char, int> counts;
  const int slugs = 20000;  // 440000 characters, about 7097 per symbol
  for (int i = 0; i < slugs; i++)
    for (char c : util::MakeSlug()) counts[c]++;
  ASSERT_EQ(counts.size(), 62u);
  const double expect = slugs * 22.0 / 62;
  for (auto [c, n] : counts) {
    EXPECT_GT(n, expect * 0.93) << c;
    EXPECT_LT(n, expect * 1.07) << c;
  }
}

TEST(Slug, CodeDigitsUniform) {
  std::map<char, int> counts;
  const int codes = 20000;  // 100000 digits, 10000 per digit
  for (int i = 0; i < codes; i++)
    for (char c : util::MakeCode()) counts[c]++;
  ASSERT_EQ(counts.size(), 10u);
  for (auto [c, n] : counts) {
    EXPECT_GT(n, 9400) << c;
    EXPECT_LT(n, 10600) << c;
  }
}
