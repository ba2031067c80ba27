/*
 * Checks the statement registry and the query layer on top of it against a live PostgreSQL
 * database. A test looks a statement up by its method name, passes it with its arguments to a
 * dql() helper inside a View or Update unit, and then compares both the returned error and the
 * exact log lines. The unit's error decides the fate of the transaction, so several tests read the
 * tables afterwards to see what was kept. The last two tests build a MainDB themselves to follow
 * Init and Fini, including an Init that fails.
 */
#include "db/maindql.h"

#include <set>

#include <gtest/gtest.h>

#include "db/maindb.h"
#include "support/logcap.h"
#include "support/maindb.h"
#include "support/pg.h"

namespace {

using testsupport::LogCapture;

// Method and name must each be unique, and the name is the method with a fixed prefix, so either
// one identifies a statement. FindStatement must give back the very object in the list, not an
// equal copy.
TEST(StatementRegistry, CollectsEveryDomainByName) {
  const auto& all = db::Statements();
  // The preparation test below expects the same number, so adding or removing a statement means
  // changing both.
  ASSERT_EQ(all.size(), 77u);
  std::set<std::string> methods, names;
  for (const db::StatementDef* d : all) {
    EXPECT_TRUE(methods.insert(d->method).second) << "registered twice: " << d->method;
    EXPECT_TRUE(names.insert(d->name).second) << d->name;
    EXPECT_EQ(d->name, std::string("vantrel_") + d->method);
    EXPECT_EQ(db::FindStatement(d->method), d) << d->method;
    // Argument names are there for the log line, so a statement whose line does not print
    // name=value pairs must not carry any.
    if (d->line != db::LineArgs::Pairs) {
      EXPECT_TRUE(d->args.empty()) << d->method;
    }
  }
  // Statements of domains whose methods are still to come are registered too.
  for (const char* m : {"insertSeries", "timeseriesGetClosest", "sharedServerAdd", "setAlertStatus",
                        "seriesGetStmtMetrics", "getUserServers"})
    EXPECT_NE(db::FindStatement(m), nullptr) << m;
  EXPECT_EQ(std::string(testsupport::statement("insertSeries").sql),
            "INSERT INTO series (server_id, qualifier1, metric) VALUES ($1, $2, $3) RETURNING id");
  // The lookup is case-sensitive, and an unknown or empty name gives a null pointer that the
  // caller has to check.
  EXPECT_EQ(db::FindStatement("insertseries"), nullptr);
  EXPECT_EQ(db::FindStatement(""), nullptr);
}

// The base class supplies mdb_, already initialized, so these tests can go straight to dal() and
// dql().
class MainDQLTest : public testsupport::MainDBTest {
 protected:
  // Runs fn in one transaction and hands back its error. An error returned by fn undoes everything
  // fn did, which the row count tests rely on.
  util::Error update(const db::Unit& fn) { return mdb_->dal().Update(fn); }
  const db::MainDQL& dql() { return mdb_->dql(); }
};

TEST_F(MainDQLTest, EveryStatementIsPreparedWithItsArguments) {
  EXPECT_EQ(dql().prepared(), 77u);
  auto conn = mdb_->RawDB()->Acquire();
  ASSERT_TRUE(conn.ok());
  for (const db::StatementDef* d : db::Statements()) {
    // Asks the connection itself how many parameters the prepared statement takes, so the names in
    // the registry are compared with what the server made of the SQL.
    auto n = (*conn)->PreparedParams(d->name);
    ASSERT_TRUE(n.ok()) << d->method << ": " << n.error().message();
    // The failure line names every parameter.
    if (d->line == db::LineArgs::Pairs || d->line == db::LineArgs::None) {
      // For the Pairs kind a missing or surplus name would shift the labels in the log. For the
      // None kind args is empty, so the statement must take no parameters. Other kinds may take
      // parameters without naming them, as userAdd does with six, and are left out here.
      EXPECT_EQ(static_cast<size_t>(*n), d->args.size()) << d->method;
    }
  }
}

TEST_F(MainDQLTest, NewConnectionsPrepareTheStatementsToo) {
  // Prepared statements belong to one PostgreSQL session. Keeping every transaction open in this
  // vector holds its connection, so each Begin has to use a different one, and the query by
  // prepared name must work on all three.
  std::vector<db::Tx> txs;
  for (int i = 0; i < 3; i++) {
    auto tx = mdb_->RawDB()->Begin(true);
    ASSERT_TRUE(tx.ok());
    auto count = dql().queryRow<int64_t>(*tx, testsupport::statement("getServerCountForUser"), {1});
    ASSERT_TRUE(count.ok()) << count.error().message();
    EXPECT_EQ(std::get<0>(*count), 0);
    txs.push_back(std::move(*tx));
  }
}

TEST_F(MainDQLTest, NoRowsIsReturnedAndLoggedOnce) {
  LogCapture log;
  // View returns the unit's own error, so ErrNoRows reaches the caller unchanged while the helper
  // has already logged it. Callers therefore need not log it again.
  util::Error err = mdb_->dal().View([&](db::Tx& tx) {
    return dql().queryRow<int64_t>(tx, testsupport::statement("getServerID"), {7, "db1"}).error();
  });
  EXPECT_TRUE(err.is(db::ErrNoRows));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"db.MainDQL.getServerID: query row failed: userID=7 server=db1 err=no rows in result set"});

  // getInfoFromAPIKey writes no line; masked arguments show no secret.
  log.clear();
  err = mdb_->dal().View([&](db::Tx& tx) {
    // Finding no row is not an SQL error, so the transaction stays usable and the second lookup
    // can run in it. This error is checked here and not returned.
    if (auto r = dql().queryRow<int64_t>(tx, testsupport::statement("getInfoFromAPIKey"), {"secret-api-key"}); !r) {
      EXPECT_TRUE(r.error().is(db::ErrNoRows));
    }
    return dql().queryRow<int64_t>(tx, testsupport::statement("getUserFromAPIKey"), {"secret-api-key"}).error();
  });
  EXPECT_TRUE(err.is(db::ErrNoRows));
  // Two lookups failed but one line is expected, which proves that the first one stayed silent.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"db.MainDQL.getUserFromAPIKey: query row failed: "
                                                     "apikey=******** err=no rows in result set"});
}

TEST_F(MainDQLTest, AFailingStatementWritesOneLineWithoutDetail) {
  // This insert has to commit, because the same slug in the next transaction is what sets off the
  // unique violation.
  ASSERT_TRUE(update([&](db::Tx& tx) {
    return dql().exec(tx, testsupport::statement("quickInsert"), {"{\"secret\":1}", "slug1", "2030-01-01 00:00:00+00", "del-code"});
  }).ok());
  LogCapture log;
  util::Error err = update([&](db::Tx& tx) {
    return dql().exec(tx, testsupport::statement("quickInsert"), {"{\"secret\":1}", "slug1", "2030-01-01 00:00:00+00", "del-code"});
  });
  // 23505 is PostgreSQL's SQLSTATE for a unique violation. Callers can test the code and need not
  // parse the message.
  EXPECT_EQ(err.code(), "23505");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "db.MainDQL.quickInsert: exec failed: data=******** slug=slug1 validUntil=2030-01-01 00:00:00+00 "
                "code=******** err=ERROR: duplicate key value violates unique constraint \"quick_slug_key\" "
                "(SQLSTATE 23505)"});

  // A unique violation on an API key: the key is in PostgreSQL's DETAIL,
  // which never reaches the log.
  ASSERT_TRUE(update([&](db::Tx& tx) {
    // Two users are needed: id 1 goes to 'a', and the update below tries to give that row the key
    // already held by 'c'.
    if (auto e = tx.Exec("INSERT INTO users (name, company, email, password, apikey) VALUES "
                         "('a', 'b', 'a@b', 'h', 'key-of-a'), ('c', 'd', 'c@d', 'h', 'key-of-c')"); !e.ok())
      return e;
    return util::Error();
  }).ok());
  log.clear();
  err = update([&](db::Tx& tx) { return dql().execOne(tx, testsupport::statement("userUpdateAPIKey"), {1, "key-of-c"}); });
  EXPECT_EQ(err.code(), "23505");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "db.MainDQL.userUpdateAPIKey: exec failed: id=1 apikey=******** err=ERROR: duplicate "
                                "key value violates unique constraint \"users_apikey_key\" (SQLSTATE 23505)"});
  EXPECT_EQ(log.text().find("key-of-c"), std::string::npos);
  EXPECT_EQ(log.text().find("DETAIL"), std::string::npos);

  // A statement of the bare kind shows the error alone.
  log.clear();
  // The address a@b was committed with the users above while the other values are new, so the
  // email constraint is the one that fails.
  err = update([&](db::Tx& tx) {
    return dql().queryRow<int64_t>(tx, testsupport::statement("userAdd"), {"n", "a@b", "c", "hash", "k2", "v"}).error();
  });
  EXPECT_EQ(err.code(), "23505");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "db.MainDQL.userAdd: query row failed: ERROR: duplicate key value violates unique "
                                "constraint \"users_email_key\" (SQLSTATE 23505)"});
}

TEST_F(MainDQLTest, ExactlyOneRowOrUnexpectedRowCount) {
  LogCapture log;
  // Deleting nothing is no error to PostgreSQL. execOne compares the affected count with 1 and
  // makes the mismatch an error.
  util::Error err = update([&](db::Tx& tx) { return dql().execOne(tx, testsupport::statement("quickDelete"), {"nope", "12345"}); });
  EXPECT_TRUE(err.is(db::ErrUnexpectedRowCount));
  EXPECT_EQ(err.message(), "unexpected rows affected count");
  // The space at the end belongs to the expected text: the name=value pairs come last here, with
  // no err= part after them.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"db.MainDQL.quickDelete: got 0 rows, expected 1: slug=nope code=******** "});

  log.clear();
  // An insert can also succeed in SQL terms and add no row. This statement names no arguments, so
  // its line stops after the counts.
  err = update([&](db::Tx& tx) { return dql().execOne(tx, testsupport::statement("insertReport"), {99, "{}", db::TimePoint{}, 3}); });
  EXPECT_TRUE(err.is(db::ErrUnexpectedRowCount));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"db.MainDQL.insertReport: got 0 rows, expected 1"});

  // Two rows (the unique key taken away for this test) also fail, and the
  // deletion is rolled back.
  ASSERT_TRUE(update([&](db::Tx& tx) {
    // The constraint has to go first, or the second 'dup' row would be refused. Both rows share
    // slug and code, so one delete matches both.
    return tx.Exec("ALTER TABLE quick DROP CONSTRAINT quick_slug_key;"
                   "INSERT INTO quick (slug, data, valid_until, code) VALUES "
                   "('dup', '{}', now() + '1 day', '11111'), ('dup', '{}', now() + '1 day', '11111')");
  }).ok());
  log.clear();
  err = update([&](db::Tx& tx) { return dql().execOne(tx, testsupport::statement("quickDelete"), {"dup", "11111"}); });
  EXPECT_TRUE(err.is(db::ErrUnexpectedRowCount));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"db.MainDQL.quickDelete: got 2 rows, expected 1: slug=dup code=******** "});
  int64_t left = 0;
  ASSERT_TRUE(mdb_->dal().View([&](db::Tx& tx) {
    auto r = tx.Query("SELECT count(*) FROM quick");
    return r ? r->scan(0, left) : r.error();
  }).ok());
  // The delete had already hit both rows when execOne returned its error. Finding 2 rows still
  // there shows that Update rolled it back.
  EXPECT_EQ(left, 2);

  // Empties the table so that the success case starts with exactly one matching row. The
  // constraint stays dropped for the rest of this test.
  ASSERT_TRUE(update([&](db::Tx& tx) {
    return tx.Exec("DELETE FROM quick; INSERT INTO quick (slug, data, valid_until, code) VALUES "
                   "('one', '{}', now() + '1 day', '22222')");
  }).ok());
  EXPECT_TRUE(update([&](db::Tx& tx) { return dql().execOne(tx, testsupport::statement("quickDelete"), {"one", "22222"}); }).ok());
}

TEST_F(MainDQLTest, RowsAffectedAndRowSets) {
  ASSERT_TRUE(update([&](db::Tx& tx) {
    // Two rows are past their validity and one is not, so the reaper must report 2. The
    // site_config keys go in as 3, 1, 2 so that the ascending order seen later must come from the
    // query.
    return tx.Exec("INSERT INTO quick (slug, data, valid_until, code) VALUES "
                   "('old1', '{}', now() - '1 day'::interval, '1'), ('old2', '{}', now() - '1 hour'::interval, '2'),"
                   "('new', '{}', now() + '1 day'::interval, '3');"
                   "INSERT INTO site_config (key, value) VALUES (3, 'c'), (1, '\\x00ff'), (2, 'b')");
  }).ok());
  // Starts at -1 so that a count that was never set differs from a count of zero.
  int64_t reaped = -1;
  ASSERT_TRUE(update([&](db::Tx& tx) {
    auto n = dql().execRowsAffected(tx, testsupport::statement("quickReap"), {});
    if (n) reaped = *n;
    return n.error();
  }).ok());
  EXPECT_EQ(reaped, 2);

  // Rows come in order; a callback that says stop ends the reading.
  std::vector<std::pair<int64_t, db::Bytes>> seen;
  ASSERT_TRUE(mdb_->dal().View([&](db::Tx& tx) {
    return dql().queryRows<int64_t, db::Bytes>(tx, testsupport::statement("siteConfigGetAll"), {}, [&](int64_t k, db::Bytes v) {
      seen.emplace_back(k, std::move(v));
      return true;
    });
  }).ok());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 1);
  // The explicit length is needed because the value starts with a zero byte; built from the
  // literal alone, the string would be empty. It also shows that bytea values arrive as raw bytes,
  // not as hex text.
  EXPECT_EQ(seen[0].second.data, std::string("\x00\xff", 2));
  EXPECT_EQ(seen[2].first, 3);
  int calls = 0;
  ASSERT_TRUE(mdb_->dal().View([&](db::Tx& tx) {
    // Returning false after the first of three rows must end the loop without making the call
    // fail, so the View is still expected to be ok.
    return dql().queryRows<int64_t, db::Bytes>(tx, testsupport::statement("siteConfigGetAll"), {}, [&](int64_t, db::Bytes) {
      calls++;
      return false;
    });
  }).ok());
  EXPECT_EQ(calls, 1);

  // A column that does not fit its holder fails the scan.
  LogCapture log;
  util::Error err = mdb_->dal().View([&](db::Tx& tx) {
    // The second column holds bytes, so reading it as int64_t must fail although the query itself
    // runs.
    return dql().queryRows<int64_t, int64_t>(tx, testsupport::statement("siteConfigGetAll"), {}, [&](int64_t, int64_t) { return true; });
  });
  ASSERT_FALSE(err.ok());
  // Matched by its beginning because the wording of the scan error is not fixed here. The total
  // count below makes sure nothing else was logged.
  auto lines = log.with("db.MainDQL.siteConfigGetAll: scan failed: err=");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(MainDQLTest, SamplesThroughAPipeline) {
  // The report path: one statement per sample in one round trip, then the
  // missing series, all in one transaction.
  ASSERT_TRUE(update([&](db::Tx& tx) {
    return tx.Exec("INSERT INTO users (name, company, email, password, apikey) VALUES ('a', 'b', 'a@b', 'h', 'k');"
                   "INSERT INTO servers (name, user_id) VALUES ('s', 1);"
                   "INSERT INTO series (server_id, qualifier1, metric) VALUES (1, '', 1)");
  }).ok());
  const int64_t at = 1700000000;
  util::Error err = update([&](db::Tx& tx) -> util::Error {
    std::vector<db::BatchItem> items;
    // Only this first item has a series, the one with an empty qualifier and metric 1 created
    // above. The other 39 find none, and insertMetric then affects 0 rows without an error, which
    // tells the caller which series to create.
    items.push_back(dql().item(testsupport::statement("insertMetric"), {1, "", 1, at, 1.0}));
    for (int m = 2; m <= 40; m++) items.push_back(dql().item(testsupport::statement("insertMetric"), {1, "db1", m, at, m * 0.5}));
    auto res = tx.Pipeline(items);
    if (!res) return res.error();
    EXPECT_EQ((*res)[0].affected, 1);
    for (size_t i = 1; i < res->size(); i++) {
      if (!(*res)[i].err.ok()) return (*res)[i].err;
      EXPECT_EQ((*res)[i].affected, 0);  // no series yet
    }
    std::vector<db::BatchItem> series;
    // Goes through the metrics in the same order as before, because results come back by position:
    // ids[i] belongs to metric i + 2.
    for (int m = 2; m <= 40; m++) series.push_back(dql().item(testsupport::statement("insertSeries"), {1, "db1", m}));
    auto ids = tx.Pipeline(series);
    if (!ids) return ids.error();
    std::vector<db::BatchItem> direct;
    for (size_t i = 0; i < ids->size(); i++) {
      if (!(*ids)[i].err.ok()) return (*ids)[i].err;
      // Each insertSeries returns its new id as a single row, and insertMetricDirect uses that id
      // instead of looking the series up again.
      auto id = (*ids)[i].rows.row<int64_t>(0);
      if (!id) return id.error();
      // Repeats the value of the first attempt. Metric 7 is at i = 5 and gets (5 + 2) * 0.5 = 3.5,
      // the value read back below.
      direct.push_back(dql().item(testsupport::statement("insertMetricDirect"), {std::get<0>(*id), at, (i + 2) * 0.5}));
    }
    auto done = tx.Pipeline(direct);
    if (!done) return done.error();
    for (auto& r : *done)
      if (!r.err.ok() || r.affected != 1) return !r.err.ok() ? r.err : util::Error("row count");
    return util::Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::pair<int64_t, double>> series;
  ASSERT_TRUE(mdb_->dal().View([&](db::Tx& tx) {
    return dql().queryRows<int64_t, double>(tx, testsupport::statement("queryTimeseries"), {1, "s", "db1", 7, at - 10, at + 10},
                                            [&](int64_t t, double v) {
                                              series.emplace_back(t, v);
                                              return true;
                                            });
  }).ok());
  EXPECT_EQ(series, (std::vector<std::pair<int64_t, double>>{{at, 3.5}}));

  // A failing sample is reported with its SQLSTATE, later ones are not run,
  // and the caller's error rolls everything back.
  LogCapture log;
  err = update([&](db::Tx& tx) -> util::Error {
    // The parameters are kept beside the batch items because fail() needs them to write the log
    // line for the sample that broke. The middle one repeats metric 3 at a time already stored.
    std::vector<db::Params> args{{1, "db1", 2, at + 60, 1.0}, {1, "db1", 3, at, 1.0}, {1, "db1", 4, at + 60, 1.0}};
    std::vector<db::BatchItem> items;
    for (auto& a : args) items.push_back(dql().item(testsupport::statement("insertMetric"), a));
    auto res = tx.Pipeline(items);
    if (!res) return res.error();
    EXPECT_TRUE((*res)[0].err.ok());
    // The third sample is valid, but it comes after the failing one in the pipeline and so gets
    // ErrPipelineAborted.
    EXPECT_TRUE((*res)[2].err.is(db::ErrPipelineAborted));
    // Walking from the front finds the real cause first; the aborted entries behind it would only
    // hide it. fail() logs the line and returns an error that still carries the SQLSTATE.
    for (size_t i = 0; i < res->size(); i++)
      if (!(*res)[i].err.ok()) return dql().fail(testsupport::statement("insertMetric"), "exec failed", args[i], (*res)[i].err);
    return util::Error();
  });
  EXPECT_EQ(err.code(), "23505");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "db.MainDQL.insertMetric: exec failed: serverID=1 qualifier1=db1 metric=3 "
                                "at=1700000000 value=1 err=ERROR: duplicate key value violates unique constraint "
                                "\"timeseries_46_pkey\" (SQLSTATE 23505)"});
  int64_t count = 0;
  ASSERT_TRUE(mdb_->dal().View([&](db::Tx& tx) {
    auto r = tx.Query("SELECT count(*) FROM timeseries");
    return r ? r->scan(0, count) : r.error();
  }).ok());
  // One sample for metric 1 and 39 for metrics 2 to 40. The sample at + 60 that had succeeded in
  // the failed batch is gone again.
  EXPECT_EQ(count, 40);
}

// Unlike testsupport::MainDBTest, this fixture only gets a database address from PgTest. The tests
// create the MainDB, so they decide when Init and Fini run.
class MainDBTest : public testsupport::PgTest {};

TEST_F(MainDBTest, AStatementThatDoesNotMatchTheSchemaFailsInit) {
  {
    // A first Init on the untouched schema must succeed, which ties the later failure to the
    // renamed column.
    auto mdb = db::NewMainDB(dsn_, nullptr);
    ASSERT_TRUE(mdb->Init().ok());
    mdb->Fini();
  }
  // A column that one statement alone uses, so that the line names it
  // whatever the order of preparing.
  ASSERT_EQ(testsupport::exec_sql(dsn_, "ALTER TABLE event_log RENAME COLUMN evdata TO data"), "");
  LogCapture log;
  auto mdb = db::NewMainDB(dsn_, nullptr);
  util::Error err = mdb->Init();
  // The returned message is short; the SQL text and the server's error are found only in the log.
  EXPECT_EQ(err.message(), "MainDQL init: failed to prepare stmt");
  EXPECT_EQ(mdb->dql().prepared(), 0u);
  std::string text = log.text();
  EXPECT_NE(text.find("MainDQL init: failed to prepare stmt:\nINSERT INTO event_log (evtype, evdata) VALUES ($1, $2)\n"
                      "error: ERROR: column \"evdata\" of relation \"event_log\" does not exist (SQLSTATE 42703)\n"),
            std::string::npos)
      << text;
  // The order matters: the cause is logged first and the shutdown last. The size check keeps
  // size() - 2 from wrapping around on a short list.
  auto msgs = log.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "MainDB init failed because DQL init failed");
  EXPECT_EQ(msgs.back(), "DAL shutdown");
  // A failed Init closes the pool itself, so the test does not call Fini and later units are
  // refused.
  EXPECT_TRUE(mdb->dal().View([](db::Tx&) { return util::Error(); }).is(db::ErrPoolClosed));
}

TEST_F(MainDBTest, LifecycleAndRawAccess) {
  LogCapture log;
  auto mdb = db::NewMainDB(dsn_, nullptr);
  ASSERT_TRUE(mdb->Init().ok());
  EXPECT_EQ(log.messages().back(), "MainDB inited");
  // PostgreSQL refuses VACUUM inside a transaction block, so it cannot go through Update and needs
  // the raw pool.
  EXPECT_TRUE(mdb->RawDB()->Exec("VACUUM").ok());
  EXPECT_TRUE(mdb->RawDB()->Exec("ANALYZE").ok());
  // Taken before Fini and used after it: a handle kept by a caller must answer with ErrPoolClosed
  // once the pool is shut down.
  auto pool = mdb->RawDB();
  mdb->Fini();
  EXPECT_EQ(log.messages().back(), "DAL shutdown");
  EXPECT_TRUE(pool->Exec("VACUUM").is(db::ErrPoolClosed));
  EXPECT_TRUE(mdb->dal().Update([](db::Tx&) { return util::Error(); }).is(db::ErrPoolClosed));
}

}  // namespace
