/*
 * Checks the helpers for case-insensitive comparison and trimming against tables of inputs and
 * expected results, with the inputs printed on failure.
 */
#include "util/strings.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(Strings, IequalsFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"azAZ", "AZaz", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // Pairs that differ only in the case bit but are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\x01", "!", false},
      {"\xc0", "\xe0", false},
      {"\xc4\xb0", "\xc4\xb0", true},
  };
  for (const auto& c : cases) {
    // Both argument orders are compared, so a fold applied to just one side fails here.
    EXPECT_EQ(util::iequals(c.a, c.b), c.want) << "'" << c.a << "' '" << c.b << "'";
    EXPECT_EQ(util::iequals(c.b, c.a), c.want) << "'" << c.b << "' '" << c.a << "'";
  }
}

TEST(Strings, Trim) {
  struct Case {
    std::string_view in, blanks, space;
  } cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"x", "x", "x"},
      {" \tgzip;q=1 \t", "gzip;q=1", "gzip;q=1"},
      {"\r\n a b \n", "\r\n a b \n", "a b"},
      {"\v\fx\f", "\v\fx\f", "x"},
      {" a \r ", "a \r", "a"},
  };
  for (const auto& c : cases) {
    // The two trims differ on line breaks, vertical tab and form feed: for " a \r " trimBlanks
    // stops at \r and gives "a \r", while trimSpace goes on to "a".
    EXPECT_EQ(util::trimBlanks(c.in), c.blanks) << "'" << c.in << "'";
    EXPECT_EQ(util::trimSpace(c.in), c.space) << "'" << c.in << "'";
  }
}

}  // namespace
