/*
 * Compares JSON output byte for byte, first for single strings and doubles appended to a caller's
 * string, then for a chained Writer that places commas and colons itself.
 */
#include "util/json/writer.h"

#include <limits>

#include <gtest/gtest.h>

using util::json::Writer;

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"line\nnext\ttab\x01", R"("line\nnext\ttab\u0001")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    util::json::write_string(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, NotHtmlSafeKeepsAngleBrackets) {
  std::string out;
  // With false as the third argument <, > and & stay as they are.
  util::json::write_string(out, "<a&b>", false);
  EXPECT_EQ(out, R"("<a&b>")");
}

TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},     {1.5, "1.5"},       {-2, "-2"},        {0.1, "0.1"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789012, "123456789012"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // JSON has no NaN or infinity, so both become null.
  for (const auto& c : cases) {
    std::string out;
    util::json::write_double(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NestedContainers) {
  Writer w;
  w.begin_object().field("a", 1).key("b").begin_array().value(true).null().value("x").end_array();
  w.key("c").begin_object().end_object().field("d", -7L).end_object();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[true,null,"x"],"c":{},"d":-7})");
}
