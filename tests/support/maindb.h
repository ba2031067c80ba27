// A MainDB over the fresh database of a PgTest, with small SQL helpers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "db/maindb.h"
#include "statora/model.h"
#include "support/pg.h"

namespace testsupport {

// The registered statement of that method name; throws (failing the test)
// when there is none.
inline const db::StatementDef& statement(std::string_view method) {
  const db::StatementDef* s = db::FindStatement(method);
  if (!s) throw std::runtime_error("no statement " + std::string(method));
  return *s;
}

class MainDBTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    mdb_ = db::NewMainDB(dsn_, nullptr);
    ASSERT_TRUE(mdb_->Init().ok());
  }
  void TearDown() override {
    if (mdb_) mdb_->Fini();
    PgTest::TearDown();
  }

  // Runs SQL outside the storage layer; fails the test on error.
  void sql(const std::string& text) {
    std::string err = exec_sql(dsn_, text);
    ASSERT_EQ(err, "") << text;
  }
  // The first column of the first row as text ("NULL" for NULL, "" when
  // there is no row).
  std::string sqlValue(const std::string& text) {
    auto rows = mdb_->RawDB()->Query(text);
    EXPECT_TRUE(rows.ok()) << text << ": " << rows.error().message();
    if (!rows.ok() || rows->size() == 0) return "";
    if (rows->null(0, 0)) return "NULL";
    return std::string(rows->text(0, 0));
  }
  int64_t sqlCount(const std::string& from_where) {
    return std::stoll(sqlValue("SELECT count(*) FROM " + from_where));
  }
  // Stores a user outside the storage layer (name "n", company "c", password
  // "x"; the API key is the email unless given); its id, or 0 after failing
  // the test.
  int64_t addUser(const std::string& email, const std::string& apikey = "") {
    auto rows = mdb_->RawDB()->Query(
        "INSERT INTO users (name, company, email, password, apikey) VALUES ('n', 'c', $1, 'x', $2) RETURNING id",
        {email, apikey.empty() ? email : apikey});
    EXPECT_TRUE(rows.ok()) << email << ": " << rows.error().message();
    return rows.ok() ? std::stoll(std::string(rows->text(0, 0))) : 0;
  }
  // Stores a server of the user outside the storage layer; its id, or 0
  // after failing the test.
  int64_t addServer(int64_t uid, const std::string& name) {
    return returnedID("INSERT INTO servers (user_id, name) VALUES ($1, $2) RETURNING id", {uid, name});
  }
  // The id of a server's series, made when missing.
  int64_t series(int64_t sid, const std::string& qualifier, int metric) {
    return returnedID(
        "INSERT INTO series (server_id, qualifier1, metric) VALUES ($1, $2, $3) ON CONFLICT (server_id, "
        "qualifier1, metric) DO UPDATE SET metric = EXCLUDED.metric RETURNING id",
        {sid, qualifier, metric});
  }
  // Stores one sample of a server's series at a time (Unix seconds).
  void sample(int64_t sid, const std::string& qualifier, int metric, int64_t at, double value) {
    auto r = mdb_->RawDB()->Query(
        "INSERT INTO timeseries (series_id, at, value) VALUES ($1, to_timestamp($2) AT TIME ZONE 'utc', $3)",
        {series(sid, qualifier, metric), at, value});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Stores the report as the server's latest.
  void setReport(int64_t sid, const statora::Model& m) {
    auto r = mdb_->RawDB()->Query("UPDATE servers SET report=$1 WHERE id=$2", {statora::Encode(m), sid});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::shared_ptr<db::MainDB> mdb_;

 private:
  // The id that an INSERT ... RETURNING id gives; 0 after failing the test.
  int64_t returnedID(const std::string& text, const db::Params& params) {
    auto rows = mdb_->RawDB()->Query(text, params);
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << text << ": " << (rows.ok() ? "no row" : rows.error().message());
    return rows.ok() && rows->size() == 1 ? std::stoll(std::string(rows->text(0, 0))) : 0;
  }
};

// A MainDBTest with one stored user, "u@example.com", whose id is uid_.
class MainDBUserTest : public MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    uid_ = addUser("u@example.com");
    ASSERT_GT(uid_, 0);
  }

  int64_t uid_ = 0;
};

}  // namespace testsupport
