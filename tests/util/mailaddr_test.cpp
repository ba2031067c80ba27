/*
 * Takes mail addresses apart and puts them together again. ParseAddress yields a display name and
 * an address with quotes, escapes and comments removed; FormatAddrSpec and FormatAddress add back
 * the quoting that this plain form needs. One test sends addresses through both directions to show
 * that nothing is lost between them. The last test is separate and covers cutting UTF-8 text at a
 * byte limit.
 */
#include "util/mailaddr.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

using util::FormatAddress;
using util::FormatAddrSpec;
using util::MailAddress;
using util::ParseAddress;

TEST(MailAddress, ParsesValidForms) {
  struct Case {
    std::string in, name, addr;
  } cases[] = {
      {"jo@example.com", "", "jo@example.com"},
      {"  jo@example.com  ", "", "jo@example.com"},
      {"first.last+tag@sub.example.org", "", "first.last+tag@sub.example.org"},
      {"!#$%&'*+-/=?^_`{|}~@example.com", "", "!#$%&'*+-/=?^_`{|}~@example.com"},
      {"jo@example.com (Jo at work)", "", "jo@example.com"},
      {"Jo Doe <jo@example.com>", "Jo Doe", "jo@example.com"},
      {"<jo@example.com>", "", "jo@example.com"},
      {"\"Doe, Jo\" <jo@example.com>", "Doe, Jo", "jo@example.com"},
      {"\"Jo \\\"J\\\" Doe\" <jo@example.com>", "Jo \"J\" Doe", "jo@example.com"},
      {"\"\" <jo@example.com>", "", "jo@example.com"},
      {"Jo   Q.  Doe<jo@example.com>", "Jo Q. Doe", "jo@example.com"},
      {"Jo (the boss) Doe <jo@example.com> (home)", "Jo Doe", "jo@example.com"},
      {"J\xc3\xb6rg <j@example.com>", "J\xc3\xb6rg", "j@example.com"},
      {"j\xc3\xb6rg@example.com", "", "j\xc3\xb6rg@example.com"},
      {"\"john doe\"@example.com", "", "john doe@example.com"},
      {"\"john..doe\"@example.com", "", "john..doe@example.com"},
      {"\"a@b\"@example.com", "", "a@b@example.com"},
      {"Jo <\"x y\"@example.com>", "Jo", "x y@example.com"},
      {"jo@[192.0.2.1]", "", "jo@[192.0.2.1]"},
      {"root@localhost", "", "root@localhost"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->Name, c.name) << c.in;
    EXPECT_EQ(got->Address, c.addr) << c.in;
  }
}

TEST(MailAddress, RejectsInvalidForms) {
  // Dots may not lead, trail or double in an unquoted local part, nor lead or double in a domain.
  // Quotes, brackets and comments must be closed, and an empty local part is refused even in
  // quotes. Line breaks, control characters and invalid UTF-8 fail too, as does a list of two
  // addresses, since exactly one is parsed.
  const char* cases[] = {
      "",
      "   ",
      "jo",
      "jo@",
      "@example.com",
      "jo@@example.com",
      ".jo@example.com",
      "jo.@example.com",
      "jo..doe@example.com",
      "jo@example..com",
      "jo@.example.com",
      "jo doe@example.com",
      "Jo Doe jo@example.com",
      "Jo <jo@example.com",
      "Jo <jo@example.com> extra",
      "jo@example.com, ann@example.com",
      "jo@example.com <jo@example.com>",
      "\"unclosed@example.com",
      "\"\"@example.com",
      "jo@[192.0.2.1",
      "Jo (unclosed <jo@example.com>",
      "jo@exa\x01mple.com",
      "jo\r\n@example.com",
      "Jo\r\nBcc: x@y <jo@example.com>",
      "bad\xff@example.com",
      "<>",
      "Jo <>",
  };
  for (const char* c : cases) {
    auto got = ParseAddress(c);
    EXPECT_FALSE(got.ok()) << "accepted: " << c << " as " << (got.ok() ? got->Address : "");
    if (!got.ok()) {
      EXPECT_FALSE(got.error().message().empty()) << c;
    }
  }
}

TEST(MailAddress, FormatsAddrSpecQuotingOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"jo@example.com", "jo@example.com"},
      {"first.last+tag@example.com", "first.last+tag@example.com"},
      {"john doe@example.com", "\"john doe\"@example.com"},
      {".jo@example.com", "\".jo\"@example.com"},
      {"jo.@example.com", "\"jo.\"@example.com"},
      {"john..doe@example.com", "\"john..doe\"@example.com"},
      {"a@b@example.com", "\"a@b\"@example.com"},
      {"say\"hi\\@example.com", "\"say\\\"hi\\\\\"@example.com"},
      {"j\xc3\xb6rg@example.com", "j\xc3\xb6rg@example.com"},
      {"jo@[192.0.2.1]", "jo@[192.0.2.1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddrSpec(c.in), c.want) << c.in;
}

// The name is quoted even where a bare word would do, and the angle brackets stay when there is no
// name.
TEST(MailAddress, FormatsForHeader) {
  struct Case {
    MailAddress in;
    std::string want;
  } cases[] = {
      {{"Vantrel", "alerts@example.com"}, "\"Vantrel\" <alerts@example.com>"},
      {{"", "alerts@example.com"}, "<alerts@example.com>"},
      {{"Doe, \"Jo\"", "jo@example.com"}, "\"Doe, \\\"Jo\\\"\" <jo@example.com>"},
      {{"Vantrel", "no reply@example.com"}, "\"Vantrel\" <\"no reply\"@example.com>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.in), c.want) << c.in.Address;
}

TEST(MailAddress, FormattedAddressParsesBackToTheSame) {
  const char* cases[] = {"\"john doe\"@example.com", "\"a@b\"@example.com",
                         "Doe Jo <\"x..y\"@example.com>", "\"Jo \\\\ Q\" <q@example.com>"};
  for (const char* c : cases) {
    auto a = ParseAddress(c);
    ASSERT_TRUE(a.ok()) << c;
    auto again = ParseAddress(FormatAddress(*a));
    ASSERT_TRUE(again.ok()) << FormatAddress(*a);
    // The fields are compared, not the text, because formatting may change the spelling: Doe Jo
    // comes back as "Doe Jo" in quotes.
    EXPECT_EQ(again->Address, a->Address);
    EXPECT_EQ(again->Name, a->Name);
  }
}

// The limit counts bytes. With "ab" and the two-byte é, a limit of 3 would split é, so the result
// is "ab"; 4 keeps it. A limit inside the first character gives an empty string. The literals
// before "b" are split because \xacb would be read as one hex escape.
TEST(Utf8Cut, CutsAtLastWholeCharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"select 1", 20, "select 1"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},                    // 2-byte char cut after its first byte
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xe2\x82\xac" "b", 3, "a"},              // 3-byte char cut inside
      {"a\xe2\x82\xac" "b", 4, "a\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 2, ""},               // 4-byte char
      {"a\xffz", 2, "a\xff"},                     // stray byte counts whole
      {"", 20, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::cutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}
