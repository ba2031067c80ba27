// Array parameters and COPY rows: every element arrives as itself, whatever
// it holds.
#include "db/pqarray.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/pg.h"

namespace {

// Sends an array to the server and reads its elements back one per row, so PostgreSQL's own array
// parser decides whether the quoting was right.
class ArrayParamTest : public testsupport::PgTest {
 protected:
  // The elements of $1 cast to type, in order, as text (NULL as "<null>").
  std::vector<std::string> elements(db::Param p, const std::string& type) {
    auto pool = db::Pool::Create(dsn_);
    // WITH ORDINALITY numbers the elements, so the order is checked too. The coalesce keeps a real
    // NULL apart from the text "NULL".
    auto rows = pool->Query("SELECT coalesce(e::text, '<null>') FROM unnest($1::" + type + "[]) WITH ORDINALITY AS "
                            "u(e, n) ORDER BY n",
                            {std::move(p)});
    // ASSERT cannot be used in a function that returns a value, so a failed query is recorded here
    // and an empty list returned below.
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (int i = 0; i < rows->size(); i++) out.emplace_back(rows->text(i, 0));
    return out;
  }
};

TEST_F(ArrayParamTest, TextsStayWhole) {
  // Each text collides with the array syntax: commas, braces, quotes and backslashes have a
  // meaning there, an unquoted NULL is a null element, and unquoted outer blanks are trimmed.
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
  // The largest int64_t has no exact double, so it would come back changed if integers were
  // written as floats.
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
  // No elements at all, as opposed to one empty text. A failed query would also give an empty
  // list, but elements reports that itself.
  EXPECT_EQ(elements(db::ArrayParam().done(), "text"), std::vector<std::string>{});
}

// COPY rows arrive field by field as they were added; the count is the
// rows copied; a row the table refuses fails the COPY, and the connection
// serves again after its rollback.
TEST_F(ArrayParamTest, CopyRowsArriveAsAdded) {
  // Tabs and newlines separate fields and rows in COPY text, \N stands for NULL and \. for the end
  // of the data; unescaped, they would split, blank or cut off the rows.
  const std::vector<std::string> texts = {
      "", "plain", "tab\tinside", "new\nline", "carriage\rreturn", "back\\slash", "\\N", "\\.", "\\.\n\\.",
      "db.public.t\u00e4ble",
  };
  const std::vector<double> values = {0.1, -2.5e-300, 1.0 / 3, std::nan(""), -std::numeric_limits<double>::infinity()};
  auto pool = db::Pool::Create(dsn_);
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  db::Conn& c = **conn;
  // A temporary table exists only in its own session, so all that follows must use this one
  // connection.
  ASSERT_TRUE(c.Exec("BEGIN; CREATE TEMP TABLE t (n bigint PRIMARY KEY, s text, v float8)").ok());

  db::CopyRows rows;
  for (size_t i = 0; i < texts.size(); i++)
    rows.add(static_cast<int64_t>(i)).add(texts[i]).add(values[i % values.size()]).end();
  auto copied = c.CopyIn("COPY t (n, s, v) FROM STDIN", rows.text());
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(*copied, static_cast<int64_t>(texts.size()));
  auto got = c.Query("SELECT s, v::text FROM t ORDER BY n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), static_cast<int>(texts.size()));
  const std::vector<std::string> floats = {"0.1", "-2.5e-300", "0.3333333333333333", "NaN", "-Infinity"};
  for (int i = 0; i < got->size(); i++) {
    EXPECT_EQ(got->text(i, 0), texts[i]) << "row " << i;
    EXPECT_EQ(got->text(i, 1), floats[i % floats.size()]) << "row " << i;
  }

  db::CopyRows repeat;
  // Key 100 is new, but key 0 is already in the table, so the second row breaks the primary key
  // and the whole COPY fails.
  repeat.add(int64_t{100}).add("x").add(1.0).end().add(int64_t{0}).add("again").add(2.0).end();
  auto refused = c.CopyIn("COPY t (n, s, v) FROM STDIN", repeat.text());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "23505");
  // The BEGIN above is still open, and after an error the server refuses further statements until
  // the transaction ends.
  ASSERT_TRUE(c.Exec("ROLLBACK").ok());
  auto after = c.Query("SELECT 1");
  ASSERT_TRUE(after.ok()) << after.error().message();

  // A statement that is not a COPY runs on the server but takes no rows; CopyIn must report an
  // error and leave the connection ready for the next query.
  auto notCopy = c.CopyIn("SELECT 1", "");
  EXPECT_FALSE(notCopy.ok());
  EXPECT_TRUE(c.Query("SELECT 1").ok());
}

}  // namespace
