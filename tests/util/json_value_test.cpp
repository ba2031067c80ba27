/*
 * Parses JSON text and walks the resulting tree: scalars sit in text, number or boolean, array
 * elements in items, object entries in members.
 */
#include "util/json/value.h"

#include <gtest/gtest.h>

using util::json::Value;

// A number keeps its JSON text exactly where the 64-bit float cannot.
TEST(JSONValue, NumbersKeepTheirText) {
  struct Case {
    const char* json;
    const char* text;
    double number;
  };
  // 9007199254740993 is 2^53 + 1, which a double rounds down by one while text keeps the last
  // digit; 2^64 - 1 likewise rounds up to 2^64. An exponent is not copied verbatim: 1e21 comes
  // back as 1e+21.
  const Case cases[] = {
      {"42", "42", 42},
      {"-3", "-3", -3},
      {"9007199254740993", "9007199254740993", 9007199254740992.0},
      {"18446744073709551615", "18446744073709551615", 18446744073709551615.0},
      {"0.5", "0.5", 0.5},
      {"1e21", "1e+21", 1e21},
  };
  for (const auto& c : cases) {
    auto v = util::json::Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().message();
    EXPECT_EQ(v->type, Value::Type::Number) << c.json;
    EXPECT_EQ(v->text, c.text) << c.json;
    EXPECT_EQ(v->number, c.number) << c.json;
  }
}

TEST(JSONValue, DocumentShape) {
  auto v = util::json::Parse(R"({"a":[1,"x",true,null],"b":{"c":"d"},"a":2})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->type, Value::Type::Object);
  ASSERT_EQ(v->members.size(), 3u);  // in document order, a repeated key kept
  EXPECT_EQ(v->members[0].first, "a");
  const Value& a = v->members[0].second;
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.items[0].text, "1");
  EXPECT_EQ(a.items[1].type, Value::Type::String);
  EXPECT_EQ(a.items[1].text, "x");
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_EQ(a.items[3].type, Value::Type::Null);
  EXPECT_EQ(v->members[1].second.members[0].second.text, "d");
  EXPECT_EQ(v->members[2].second.text, "2");

  // Empty text, an unclosed object, a trailing comma and anything after the first value are
  // refused.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x"}) EXPECT_FALSE(util::json::Parse(bad).ok()) << bad;
}
