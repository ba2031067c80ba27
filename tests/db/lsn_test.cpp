#include "db/lsn.h"

#include <gtest/gtest.h>

TEST(Lsn, ToInt) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0/0", 0},
      {"1/0", int64_t{1} << 32},
      {"0/1", 1},
      {"16/B374D848", (int64_t{0x16} << 32) | 0xB374D848},
      {"16/b374d848", (int64_t{0x16} << 32) | 0xB374D848},
      {"0/FFFFFFFF", 0xFFFFFFFF},
      {"7FFFFFFF/FFFFFFFF", INT64_MAX},
      {"0/100000000", int64_t{1} << 32},    // a wide second half is OR-ed in
      {"0/FFFFFFFFFFFFFFFF", -1},           // a 64-bit half is accepted but reads -1
      {"FFFFFFFF/FFFFFFFF", -1},            // the largest position is invalid
      {"", -1},
      {"16B374D848", -1},
      {"/1", -1},
      {"1/", -1},
      {"1/2/3", -1},
      {"0x1/0", -1},
      {"+1/0", -1},
      {" 1/0", -1},
      {"1/0 ", -1},
      {"G/0", -1},
      {"0/10000000000000000", -1},          // 65 bits
      {"0/00000000000000001", 1},            // leading zeros do not count as width
  };
  for (const auto& c : cases) EXPECT_EQ(db::lsn2int(c.in), c.want) << c.in;
}

TEST(Lsn, Diff) {
  struct Case {
    std::string a, b;
    int64_t want;
    bool ok;
  } cases[] = {
      {"0/3000060", "0/3000000", 0x60, true},
      {"0/3000000", "0/3000060", -0x60, true},
      {"1/0", "0/FFFFFFFF", 1, true},
      {"16/B374D848", "16/B374D848", 0, true},
      {"", "0/0", -1, false},
      {"0/0", "bad", -1, false},
      {"80000000/0", "7FFFFFFF/FFFFFFFF", 1, true},  // across the sign bit, no overflow
  };
  for (const auto& c : cases) {
    auto [d, ok] = db::lsnDiff(c.a, c.b);
    EXPECT_EQ(ok, c.ok) << c.a << " - " << c.b;
    EXPECT_EQ(d, c.want) << c.a << " - " << c.b;
  }
}
