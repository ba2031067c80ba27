/*
 * Pins the exact text that EncodeEventJSON gives for event details, and the error it gives when a
 * value has no JSON form.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "db/event.h"

namespace {

TEST(EventJSON, KeysInByteOrderCompactAndHtmlSafe) {
  db::EventInfo info;
  // The keys go in unordered. By bytes, capitals come before the underscore, that before small
  // letters, and 0xc3 comes last.
  info["zeta"] = 1;
  info["Alpha"] = "a<b>&c";
  info["type"] = "user.login";
  info["_x"] = true;
  info["\xc3\xa9t\xc3\xa9"] = nullptr;  // non-ASCII key sorts after ASCII ones
  info["list"] = db::EventList{1, 2.5, "x", db::EventMap{{"b", 1}, {"a", false}}};
  auto j = db::EncodeEventJSON(info);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(*j,
            "{\"Alpha\":\"a\\u003cb\\u003e\\u0026c\",\"_x\":true,"
            "\"list\":[1,2.5,\"x\",{\"a\":false,\"b\":1}],\"type\":\"user.login\","
            "\"zeta\":1,\"\xc3\xa9t\xc3\xa9\":null}");
}

TEST(EventJSON, EmptyMapIsEmptyObject) {
  auto j = db::EncodeEventJSON({});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, "{}");
}

TEST(EventJSON, NonFiniteNumberHasNoJSONForm) {
  struct Case {
    double v;
    const char* msg;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The number sits in a list inside a map inside the details, so the error has to come up
    // through every level.
    db::EventInfo info{{"nested", db::EventMap{{"v", db::EventList{c.v}}}}};
    auto j = db::EncodeEventJSON(info);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(), c.msg);
  }
}

}  // namespace
