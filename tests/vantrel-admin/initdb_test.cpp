// initdb: the schema installed step by step equals the daemon's.
#include <gtest/gtest.h>

#include "support/catalog.h"
#include "support/cluster.h"
#include "support/pg.h"
#include "vantrel-admin/admin.h"

namespace {

using admintest::run;

class AdminInitDB : public testsupport::PgTest {};

// Fills one database through the daemon's own schema code and another through the tool, then
// compares their catalogs as text.
TEST_F(AdminInitDB, GivesTheDaemonsSchemaAndIsRepeatable) {
  std::string otherName;
  std::string other = testsupport::create_database(&otherName);
  ASSERT_FALSE(other.empty());
  admintest::installSchema(other);

  vtproc::Root root;  // no configuration file: initdb needs none
  auto r = run(root, {"initdb", dsn_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vantrel-admin: "), std::string::npos) << r.err;

  auto daemons = db::Pool::Create(other), tools = db::Pool::Create(dsn_);
  std::string want = testsupport::catalog(*daemons);
  EXPECT_EQ(testsupport::catalog(*tools), want);

  // On an up-to-date database it changes nothing.
  ASSERT_EQ(testsupport::exec_sql(dsn_, "INSERT INTO quick (slug, data, valid_until, code) "
                                        "VALUES ('keep', '{}', now(), 'c')"), "");
  r = run(root, {"initdb", dsn_});
  // The row inserted above must survive the second run; dropping and creating the tables again
  // would pass a catalog comparison but lose it.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::query_rows(dsn_, "SELECT slug FROM quick"),
            (std::vector<std::vector<std::string>>{{"keep"}}));
  // PostgreSQL refuses to drop a database that still has connections, so the pools close first.
  daemons->Close();
  tools->Close();
  testsupport::drop_database(otherName);
}

TEST(AdminInitDBErrors, UnreachableDatabaseFailsWithoutThePassword) {
  // This cluster is never started and only supplies a port on which nothing listens, so connecting
  // fails quickly.
  testsupport::Cluster unused;
  vtproc::Root root;
  auto r = run(root, {"initdb", "host=127.0.0.1 port=" + std::to_string(unused.port()) +
                                    " user=x password=Sekr3tPw dbname=x connect_timeout=3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vantrel-admin: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sekr3tPw"), std::string::npos) << r.err;
}

}  // namespace
