// Array parameters: every element arrives as itself, whatever it holds.
#include "db/pqarray.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/pg.h"

namespace {

class ArrayParamTest : public testsupport::PgTest {
 protected:
  // The elements of $1 cast to type, in order, as text (NULL as "<null>").
  std::vector<std::string> elements(db::Param p, const std::string& type) {
    auto pool = db::Pool::Create(dsn_);
    auto rows = pool->Query("SELECT coalesce(e::text, '<null>') FROM unnest($1::" + type + "[]) WITH ORDINALITY AS "
                            "u(e, n) ORDER BY n",
                            {std::move(p)});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (int i = 0; i < rows->size(); i++) out.emplace_back(rows->text(i, 0));
    return out;
  }
};

TEST_F(ArrayParamTest, TextsStayWhole) {
  const std::vector<std::string> texts = {
      "", "plain", "with space", "a,b", "{braces}", "quote\"inside", "back\\slash", "\\\"", "NULL", "null",
      " lead and trail ", "db.public.t\u00e4ble", "tab\tand\nnewline",
  };
  db::ArrayParam a;
  for (const auto& t : texts) a.add(t);
  EXPECT_EQ(elements(std::move(a).done(), "text"), texts);
}

TEST_F(ArrayParamTest, NumbersKeepTheirValues) {
  db::ArrayParam ints, floats;
  for (int64_t v : {int64_t{0}, int64_t{-7}, int64_t{63}, std::numeric_limits<int64_t>::max()}) ints.add(v);
  for (double v : {0.1, -2.5e-300, 1e300, 1.0 / 3, std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    floats.add(v);
  EXPECT_EQ(elements(std::move(ints).done(), "bigint"),
            (std::vector<std::string>{"0", "-7", "63", "9223372036854775807"}));
  // PostgreSQL's float8 text is the shortest exact form too.
  EXPECT_EQ(elements(std::move(floats).done(), "float8"),
            (std::vector<std::string>{"0.1", "-2.5e-300", "1e+300", "0.3333333333333333", "NaN", "Infinity",
                                      "-Infinity"}));
}

TEST_F(ArrayParamTest, EmptyList) {
  EXPECT_EQ(elements(db::ArrayParam().done(), "text"), std::vector<std::string>{});
}

}  // namespace
