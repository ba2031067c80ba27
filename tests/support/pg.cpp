/*
 * Gives each test a PostgreSQL database of its own through libpq. Each SQL text runs on a new
 * connection that is closed afterwards, so session settings and open transactions do not carry
 * over between calls. Databases are created and dropped from a connection to the postgres
 * database, because a session cannot drop the database it is connected to.
 */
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
  // Goes last because libpq lets a later dbname replace an earlier one in a keyword=value string.
  return dsn + " dbname=" + db;
}
}  // namespace

std::vector<std::vector<std::string>> query_rows(const std::string& dsn, const std::string& sql,
                                                 std::string* err) {
  std::vector<std::vector<std::string>> rows;
  std::string e;
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    e = PQerrorMessage(c);
    if (e.empty()) e = "cannot connect";
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    // An empty SQL text has neither status, so it too is reported as an error.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      e = PQresultErrorMessage(r);
      if (e.empty()) e = PQresStatus(st);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        auto& row = rows.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
      }
    }
    PQclear(r);
  }
  // Needed after a failed connect as well, since libpq still allocates the connection object.
  PQfinish(c);
  if (err) *err = e;
  return rows;
}

std::string exec_sql(const std::string& dsn, const std::string& sql) {
  std::string err;
  query_rows(dsn, sql, &err);
  return err;
}

std::string create_database(std::string* name_out) {
  static std::atomic<int> seq{0};
  std::random_device rd;
  // The pid separates processes and the counter separates calls within one. Lower-case letters,
  // digits and underscores need no quoting in the SQL below.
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
  // FORCE ends sessions still connected to the database, which would otherwise block the drop.
  exec_sql(with_dbname(cluster_dsn(), "postgres"), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

void PgTest::SetUp() {
  // The skip returns from here with dbname_ empty, so TearDown drops nothing.
  if (cluster_dsn().empty())
    GTEST_SKIP() << "no PostgreSQL test cluster: set VANTREL_TEST_PG (scripts/test does)";
  dsn_ = create_database(&dbname_);
}

void PgTest::TearDown() {
  if (!dbname_.empty()) drop_database(dbname_);
}

}  // namespace testsupport
