/*
 * Checks that the fixture's database is separate: a table made in it is not found in a second
 * database made beside it.
 */
#include "support/pg.h"

#include <gtest/gtest.h>

class FixtureTest : public testsupport::PgTest {};

TEST_F(FixtureTest, GivesAnEmptyDatabaseOfItsOwn) {
  ASSERT_FALSE(dsn_.empty());
  EXPECT_EQ(testsupport::exec_sql(dsn_, "CREATE TABLE t (x int); INSERT INTO t VALUES (1)"), "");
  std::string other_name;
  std::string other = testsupport::create_database(&other_name);
  EXPECT_NE(testsupport::exec_sql(other, "SELECT x FROM t"), "");
  testsupport::drop_database(other_name);
}
