/*
 * Runs the DAL's start-up, its transactions and its shutdown against a live PostgreSQL database.
 * Most tests build a DAL from a dsn, a list of migration steps and a one-step text, call Init, and
 * compare the captured log with the path Init should have taken. The log lines are compared word
 * for word and 17 is written out as the current version, so a new migration or a reworded message
 * needs changes here. A LogCapture is created after setup such as migrateTo, which keeps the
 * setup's own lines out of the comparison.
 */
#include "db/dal.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/schema.h"
#include "support/logcap.h"
#include "support/pg.h"

namespace {

using testsupport::LogCapture;

// The helpers look at the database from outside the DAL under test, over short-lived pools of
// their own, so version and connections also work after a failed Init or after Fini.
class DALTest : public testsupport::PgTest {
 protected:
  // Brings the test database to `version` with the first migrations.
  void migrateTo(int version) {
    // The step at index i leads to version i + 1, so migrateTo(12) takes indexes 0 to 11. The
    // version must not exceed the number of steps, or the range runs past the end. The two
    // iterators come from separate calls, which needs MainDBSchema to hand out the same vector
    // both times.
    std::vector<std::string> first(db::MainDBSchema().begin(), db::MainDBSchema().begin() + version);
    db::DAL dal(dsn_, first, "");
    // ASSERT macros need a function that returns void, and a failure here leaves only this helper.
    // The calling test goes on, so one that depends on the version can check it again with
    // version().
    ASSERT_TRUE(dal.Init().ok());
    dal.Fini();
  }
  // On failure -1 is returned, which is no valid version, so the caller's comparison fails along
  // with the EXPECT here.
  int version() {
    auto pool = db::Pool::Create(dsn_);
    auto v = db::getSchemaVersion(*pool);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  }
  // The count a query gives, read through a view of dal (-1 on failure).
  static int64_t countIn(db::DAL& dal, const std::string& sql) {
    // The view hands back only an error, so the number leaves the lambda through this captured
    // variable. It stays -1 when the query itself fails.
    int64_t n = -1;
    util::Error err = dal.View([&](db::Tx& tx) -> util::Error {
      auto r = tx.Query(sql);
      if (!r) return r.error();
      return r->scan(0, n);
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  }
  // Connections of anyone to the test database.
  int connections() {
    // Connects to the postgres database instead of the test's own, so that this connection does
    // not count itself.
    auto pool = db::Pool::Create(testsupport::cluster_dsn() + " dbname=postgres");
    auto n = pool->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {dbname_});
    EXPECT_TRUE(n.ok());
    // The count arrives as text and is converted here. An expected 0 means that the DAL has closed
    // everything it opened.
    return n.ok() ? std::stoi(std::string(n->text(0, 0))) : -1;
  }
};

// A missing metadata table counts as version 0. The one-step text then leads straight to 17, so no
// "schema updated to" line may appear between the start and the recheck.
TEST_F(DALTest, EmptyDatabaseWithOneStepText) {
  LogCapture log;
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "DAL: metadata table not found, assuming schema version 0",
                                "DAL: running one-step schema init",
                                "DAL: schema update completed, rechecking new version",
                                "DAL: got schema version 17",
                                "DAL started",
                            }));
  dal.Fini();
  EXPECT_EQ(log.messages().back(), "DAL shutdown");
}

// The same empty database, brought up step by step: each migration logs its own line, and the
// recheck follows only after the last one.
TEST_F(DALTest, EmptyDatabaseWithoutOneStepTextRunsEveryMigration) {
  LogCapture log;
  db::DAL dal(dsn_, db::MainDBSchema(), "");
  ASSERT_TRUE(dal.Init().ok());
  std::vector<std::string> want{"DAL: metadata table not found, assuming schema version 0",
                                "DAL: schema update required 0 -> 17"};
  // Adds 17 lines, so the whole expected log has 2 + 17 + 3 = 22.
  for (int v = 1; v <= 17; v++) want.push_back("DAL: schema updated to " + std::to_string(v));
  want.insert(want.end(), {"DAL: schema update completed, rechecking new version", "DAL: got schema version 17",
                           "DAL started"});
  EXPECT_EQ(log.messages(), want);
  dal.Fini();
}

// The one-step text is on offer here but must not be used, since the database already has a
// version. Only the five steps from 13 to 17 run.
TEST_F(DALTest, Version12MigratesTo17) {
  migrateTo(12);
  ASSERT_EQ(version(), 12);
  LogCapture log;
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  std::vector<std::string> want{"DAL: got schema version 12", "DAL: schema update required 12 -> 17"};
  for (int v = 13; v <= 17; v++) want.push_back("DAL: schema updated to " + std::to_string(v));
  want.insert(want.end(), {"DAL: schema update completed, rechecking new version", "DAL: got schema version 17",
                           "DAL started"});
  EXPECT_EQ(log.messages(), want);
  dal.Fini();
}

// Each migration is a transaction of its own: those before the failing one stay, and the failing
// one leaves no trace.
TEST_F(DALTest, AFailingMigrationStopsAtTheLastGoodVersion) {
  migrateTo(12);
  // A copy, so that the broken step does not reach the schema list the other tests use.
  auto schema = db::MainDBSchema();
  // Index 14 is the step to version 15. The UPDATE comes first and succeeds, so if the step were
  // not undone as a whole the table would claim version 15 without the change. The check for 14
  // below depends on this order.
  schema[14] = "UPDATE metadata SET schema_version=15; ALTER TABLE nosuchtable ADD COLUMN x int;";
  {
    LogCapture log;
    db::DAL dal(dsn_, schema, "");
    util::Error err = dal.Init();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(),
              "schema update failed: ERROR: relation \"nosuchtable\" does not exist (SQLSTATE 42P01)");
    auto msgs = log.messages();
    // Guards the index arithmetic below: with fewer than three lines, size() - 3 would wrap around
    // to a huge unsigned number.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[msgs.size() - 3], "DAL: schema updated to 14");
    EXPECT_EQ(msgs[msgs.size() - 2],
              "DAL: runSQLInTx: exec failed: ERROR: relation \"nosuchtable\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(msgs.back(), "DAL: failed to update schema to 15");
    EXPECT_EQ(dal.DB(), nullptr);
  }
  // The block above has ended and destroyed the failed DAL, so this reads what was really
  // committed, and the next line shows that no connection outlived it.
  EXPECT_EQ(version(), 14);
  EXPECT_EQ(connections(), 0);
  // The next start goes on from there.
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  EXPECT_EQ(version(), 17);
  dal.Fini();
}

// With the database at 17 neither the one-step text nor a migration may run, which the exact
// three-line log shows.
TEST_F(DALTest, UpToDateRunsNothing) {
  migrateTo(17);
  LogCapture log;
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"DAL: got schema version 17",
                                                      "DAL: no schema update required", "DAL started"}));
  dal.Fini();
}

TEST_F(DALTest, BadVersionsFail) {
  migrateTo(17);
  {
    // exec_sql gives the server's error text, and an empty string means success. Version 18 is one
    // more than the known steps lead to, and Init must refuse it instead of treating it as up to
    // date.
    ASSERT_EQ(testsupport::exec_sql(dsn_, "UPDATE metadata SET schema_version = 18"), "");
    LogCapture log;
    db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
    util::Error err = dal.Init();
    EXPECT_EQ(err.message(), "bad schema version 18");
    EXPECT_EQ(log.messages().back(), "DAL: bad schema version: db=18, current=17");
    EXPECT_EQ(dal.DB(), nullptr);
    // Checked while dal is still alive, so it is Init itself that has closed the connections and
    // not the destructor.
    EXPECT_EQ(connections(), 0);
  }
  {
    // A metadata table without a row is an error, unlike a missing table, which counts as version
    // 0. The test can still tell the cause, because ErrNoRows comes through Init unchanged.
    ASSERT_EQ(testsupport::exec_sql(dsn_, "DELETE FROM metadata"), "");
    LogCapture log;
    db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
    util::Error err = dal.Init();
    EXPECT_TRUE(err.is(db::ErrNoRows));
    EXPECT_EQ(log.messages().back(), "DAL: failed to get schema version: no rows in result set");
  }
}

TEST_F(DALTest, OneStepTextLeavingAnotherVersionFails) {
  LogCapture log;
  // This text runs without an error but records 16 where the steps lead to 17. Only the recheck
  // after the update can notice that.
  db::DAL dal(dsn_, db::MainDBSchema(), "CREATE TABLE metadata (schema_version integer); INSERT INTO metadata VALUES (16);");
  util::Error err = dal.Init();
  EXPECT_EQ(err.message(), "unexpected schema version after update 16");
  EXPECT_EQ(log.messages().back(), "DAL: unexpected schema version after update 16, aborting");
}

TEST_F(DALTest, UnreachableDatabaseFailsInit) {
  LogCapture log;
  // Nothing is expected to listen on port 1, so the string parses well and the failure comes from
  // connecting.
  db::DAL dal("host=127.0.0.1 port=1 user=nobody password=s3cret dbname=x", db::MainDBSchema(), "");
  util::Error err = dal.Init();
  ASSERT_FALSE(err.ok());
  // Just the start of the line is compared, because the rest is the connection error's own
  // wording.
  EXPECT_NE(log.messages().back().find("DAL: failed to get schema version: "), std::string::npos);
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
}

// Covers both the key=value and the URI form. The strings are refused while being parsed, so the
// masked line is the only one logged.
TEST_F(DALTest, BadConnectionStringIsLoggedMasked) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  // The third password holds ? and #, characters that normally end the host part of a URI. The
  // mask must still reach up to the @, or the rest of the password would show.
  const Case cases[] = {
      {"host=db password=s3cret bogus=1",
       "sql.Open failed: dsn=host=db password=******** bogus=1: invalid connection option \"bogus\""},
      {"postgresql://vt:s3cret@db/vt?bogus=1",
       "sql.Open failed: dsn=postgresql://vt:********@db/vt?bogus=1: invalid URI query parameter: \"bogus\""},
      {"postgresql://vt:s3?c#ret@db/vt?bogus=1",
       "sql.Open failed: dsn=postgresql://vt:********@db/vt?bogus=1: invalid URI query parameter: \"bogus\""},
      // a string that cannot be read is masked whole
      {"host=db password='s3cret and more",
       "sql.Open failed: dsn=********: unterminated quoted string in connection info string"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    db::DAL dal(c.dsn, db::MainDBSchema(), "");
    ASSERT_FALSE(dal.Init().ok());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.want});
    // In the third case the password never reads s3cret in one piece, so there the full comparison
    // above does the checking.
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
  }
}

// A unit's result decides the transaction: success commits, an error rolls back and is handed to
// the caller as it was. The code 25006 is PostgreSQL's answer to a write in a read-only
// transaction.
TEST_F(DALTest, UpdateCommitsOrRollsBackAndReturnsTheUnitsError) {
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  ASSERT_TRUE(dal.Update([](db::Tx& tx) { return tx.Exec("INSERT INTO site_config (key, value) VALUES (1, 'a')"); }).ok());
  util::Error err = dal.Update([](db::Tx& tx) -> util::Error {
    // This insert succeeds, so only the error returned after it can remove row 2. The count of 1
    // below is the row from the first update.
    if (auto e = tx.Exec("INSERT INTO site_config (key, value) VALUES (2, 'b')"); !e.ok()) return e;
    return util::Error(db::ErrNoRows);
  });
  EXPECT_TRUE(err.is(db::ErrNoRows));
  EXPECT_EQ(countIn(dal, "SELECT count(*) FROM site_config"), 1);
  // A view cannot write.
  EXPECT_EQ(dal.View([](db::Tx& tx) { return tx.Exec("DELETE FROM site_config"); }).code(), "25006");
  dal.Fini();
}

// A unit that reports success over a transaction that cannot end well gets
// the error of the transaction's end, logged under its caller.
TEST_F(DALTest, AFailedTransactionEndIsReturnedAndLogged) {
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  struct Case {
    const char* name;
    bool write;
    const char* breaker;  // leaves the transaction unable to end well
    const char* line;
  };
  // A failed statement puts a PostgreSQL transaction in an aborted state, so its commit cannot
  // keep anything. The second case ends its own server process, which leaves the rollback without
  // a connection.
  const Case cases[] = {
      {"an update whose commit fails", true, "SELECT * FROM nosuchtable", "DAL: update: commit failed: "},
      {"a view whose rollback fails", false, "SELECT pg_terminate_backend(pg_backend_pid())",
       "DAL: view: rollback failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto unit = [&](db::Tx& tx) {
      // Both results are dropped on purpose, so that the unit reports success and the error can
      // come only from the transaction's end. The insert gives the update something to lose, which
      // the count for key 3 checks.
      if (c.write) (void)tx.Exec("INSERT INTO site_config (key, value) VALUES (3, 'c')");
      (void)tx.Query(c.breaker);
      return util::Error();
    };
    util::Error err = c.write ? dal.Update(unit) : dal.View(unit);
    ASSERT_FALSE(err.ok());
    auto lines = log.with(c.line);
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find(err.message()), std::string::npos);
    // Nothing was kept, and the pool goes on with a good connection.
    EXPECT_EQ(countIn(dal, "SELECT count(*) FROM site_config WHERE key = 3"), 0);
  }
  dal.Fini();
}

// Each thread holds one connection for the outer view while it asks for another, so up to 32 can
// be needed at once. A pool that made callers wait at a lower limit could lock up here, with every
// thread holding one and waiting for a second.
TEST_F(DALTest, NestedViewsUnderLoad) {
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  ASSERT_TRUE(dal.Update([](db::Tx& tx) { return tx.Exec("INSERT INTO site_config (key, value) VALUES (7, 'x')"); }).ok());
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  // That makes 16 * 20 = 320 outer views with two inner ones each, 960 transactions in all.
  const int kThreads = 16, kRounds = 20;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        util::Error err = dal.View([&](db::Tx& outer) -> util::Error {
          if (auto e = outer.Exec("SELECT 1"); !e.ok()) return e;
          // Two more read-only transactions while the first is open.
          for (int k = 0; k < 2; k++) {
            if (auto e = dal.View([](db::Tx& inner) -> util::Error {
                  auto r = inner.Query("SELECT value FROM site_config WHERE key = 7");
                  // Failures travel as errors through both views, so they end up in the failed
                  // counter and also exercise the rollback path.
                  if (!r) return r.error();
                  if (r->size() != 1) return util::Error("missing row");
                  return inner.read_only() ? util::Error() : util::Error("not read-only");
                }); !e.ok())
              return e;
          }
          return util::Error();
        });
        (!err.ok() ? failed : ok)++;
      }
    });
  }
  // The threads use dal and the counters by reference, so they must end before anything is read or
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), kThreads * kRounds);
  // The load opens more connections than the pool may keep, and the surplus must be closed when it
  // comes back. Equal open and idle counts then show that no view kept its connection.
  EXPECT_LE(dal.DB()->idle_count(), db::PoolOptions{}.max_idle);
  EXPECT_EQ(dal.DB()->open_count(), dal.DB()->idle_count());
  dal.Fini();
}

TEST_F(DALTest, AfterFiniWorkIsRefused) {
  db::DAL dal(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal.Init().ok());
  auto pool = dal.DB();  // as a background task may still hold it
  dal.Fini();
  // Created after Fini, so the shutdown line is not in the expected log.
  LogCapture log;
  EXPECT_TRUE(dal.Update([](db::Tx&) { return util::Error(); }).is(db::ErrPoolClosed));
  EXPECT_TRUE(dal.View([](db::Tx&) { return util::Error(); }).is(db::ErrPoolClosed));
  // The pool refuses work by itself too, without a log line: the two lines expected below are
  // those of the DAL's own calls.
  EXPECT_TRUE(pool->Exec("VACUUM").is(db::ErrPoolClosed));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"DAL: update: storage is closed", "DAL: view: storage is closed"}));
  EXPECT_EQ(connections(), 0);
}

}  // namespace
