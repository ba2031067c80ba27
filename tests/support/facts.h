// Users with servers and a week of stored reports, for the account-statistics
// facts and the weekly mail: each server gets a report just inside both
// edges of the window "-7 -1" (local midnight seven days ago to 23:59:59
// yesterday) and a current one.
#pragma once

#include <time.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/maindb.h"
#include "statora/model.h"
#include "support/maindb.h"

namespace testsupport {

class FactsFixture : public MainDBTest {
 protected:
  // Sets what a report holds (databases, tables, ...).
  using Shape = std::function<void(statora::Model&)>;

  // Stores a user whose API key is the e-mail address; gives its id.
  int64_t user(const std::string& email, const std::string& name) {
    auto rows = mdb_->RawDB()->Query(
        "INSERT INTO users (name, company, email, password, apikey) VALUES ($1, 'c', $2, 'x', $2) RETURNING id",
        {name, email});
    EXPECT_TRUE(rows.ok()) << email << ": " << rows.error().message();
    return rows.ok() ? std::stoll(std::string(rows->text(0, 0))) : 0;
  }

  // Reports of the server at the window's start and end (shaped by first and
  // last) and now (shaped by last). late: the first report comes two hours
  // after the window's start, too late for the window.
  void week(const std::string& apikey, const std::string& server, const Shape& first, const Shape& last = {},
            bool late = false) {
    const Shape& end = last ? last : first;
    store(apikey, server, windowEdge(-7, 0, 0, 0) + (late ? 7200 : 600), first);
    store(apikey, server, windowEdge(-1, 23, 59, 59) - 600, end);
    store(apikey, server, ::time(nullptr) - 60, end);
  }
  void late(const std::string& apikey, const std::string& server, const Shape& shape) {
    week(apikey, server, shape, {}, true);
  }

  void store(const std::string& apikey, const std::string& server, int64_t at, const Shape& shape) {
    auto m = std::make_shared<statora::Model>();
    m->Metadata.Version = "1.5";
    m->Metadata.At = at;
    if (shape) shape(*m);
    auto r = mdb_->InsertReport(apikey, server, m);
    ASSERT_TRUE(r.ok()) << server << ": " << r.error().message();
  }

  // Today's date moved by days, at h:m:s local time, in Unix seconds.
  static int64_t windowEdge(int days, int h, int m, int s) {
    time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    tm.tm_mday += days;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
  }

  // One collected database of 1000 bytes without deadlocks.
  static Shape db(const std::string& name) {
    return [name](statora::Model& m) {
      m.Metadata.CollectedDBs = std::vector<std::string>{name};
      m.Databases = {dbRow(name, 1000, 0)};
    };
  }
  static statora::Database dbRow(const std::string& name, int64_t size, int64_t deadlocks) {
    statora::Database d;
    d.Name = name;
    d.Size = size;
    d.Deadlocks = deadlocks;
    return d;
  }
  static statora::Table table(const std::string& db, const std::string& schema, const std::string& name,
                              int64_t size) {
    statora::Table t;
    t.DBName = db;
    t.SchemaName = schema;
    t.Name = name;
    t.Size = size;
    return t;
  }
  static statora::Index index(const std::string& db, const std::string& schema, const std::string& name,
                              int64_t scans, int64_t size) {
    statora::Index i;
    i.DBName = db;
    i.SchemaName = schema;
    i.Name = name;
    i.IdxScan = scans;
    i.Size = size;
    return i;
  }
  static statora::Trigger trigger(const std::string& db) {
    statora::Trigger t;
    t.DBName = db;
    t.SchemaName = "public";
    t.TableName = "t";
    t.Name = "trg";
    return t;
  }
  static statora::ReplicationSlot slot(const std::string& name, bool active) {
    statora::ReplicationSlot s;
    s.SlotName = name;
    s.Active = active;
    return s;
  }
};

}  // namespace testsupport
