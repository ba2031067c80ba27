// A fresh, empty database per test on the throwaway cluster that scripts/test
// starts (connection string in VANTREL_TEST_PG). Without it the test skips.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Connection string of the cluster's maintenance database, or empty.
std::string cluster_dsn();

// Creates a database with a unique name; returns its connection string.
// Fails the calling test (and returns empty) when that is impossible.
std::string create_database(std::string* name_out = nullptr);
void drop_database(const std::string& name);

// Runs one SQL text on a connection string; returns the error text or empty.
std::string exec_sql(const std::string& dsn, const std::string& sql);

// Runs one SQL text (of several statements, the last one's result) and gives
// its rows, each a list of column texts (NULL as empty). On failure no rows,
// and the error text in err when given (else err is cleared).
std::vector<std::vector<std::string>> query_rows(const std::string& dsn, const std::string& sql,
                                                 std::string* err = nullptr);

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string dsn_;     // connection string of this test's own database
  std::string dbname_;  // its name
};

}  // namespace testsupport
