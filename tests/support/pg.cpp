#include "support/pg.h"

#include <atomic>
#include <cstdlib>
#include <random>

#include <libpq-fe.h>
#include <unistd.h>

namespace testsupport {

std::string cluster_dsn() {
  const char* v = std::getenv("VANTREL_TEST_PG");
  return v ? v : "";
}

namespace {
std::string with_dbname(const std::string& dsn, const std::string& db) {
  return dsn + " dbname=" + db;
}
}  // namespace

std::string exec_sql(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

std::string create_database(std::string* name_out) {
  static std::atomic<int> seq{0};
  std::random_device rd;
  std::string name = "vt_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" +
                     std::to_string(rd() % 100000);
  std::string err = exec_sql(with_dbname(cluster_dsn(), "postgres"),
                             "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'");
  if (!err.empty()) {
    ADD_FAILURE() << "cannot create test database: " << err;
    return "";
  }
  if (name_out) *name_out = name;
  return with_dbname(cluster_dsn(), name);
}

void drop_database(const std::string& name) {
  exec_sql(with_dbname(cluster_dsn(), "postgres"), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

void PgTest::SetUp() {
  if (cluster_dsn().empty())
    GTEST_SKIP() << "no PostgreSQL test cluster: set VANTREL_TEST_PG (scripts/test does)";
  dsn_ = create_database(&dbname_);
}

void PgTest::TearDown() {
  if (!dbname_.empty()) drop_database(dbname_);
}

}  // namespace testsupport
