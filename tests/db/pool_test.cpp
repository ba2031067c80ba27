/*
 * Exercises the connection pool, its transactions and its conversion of values to and from text,
 * largely against a live PostgreSQL server. Begin and Acquire take a connection out of the pool,
 * and destroying the Tx or PooledConn gives it back; Commit or Rollback alone does not. That is
 * why tests close a scope, or move the holder into a short-lived local, before they look at
 * idle_count and open_count. Pool tests create their own pool, so the counts reflect that test
 * alone. Tests with a second thread wait for waiting_count to rise before they act, which fixes
 * the order of events.
 */
#include "db/pool.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/dal.h"
#include "support/cluster.h"
#include "support/logcap.h"
#include "support/pg.h"

namespace {

using db::Params;
using db::Pool;

TEST(Time, FormatsAndParsesUTC) {
  using namespace std::chrono;
  // 250 microseconds must be padded to six digits, .000250; written as .250 they would read back
  // as 250 milliseconds.
  db::TimePoint t = sys_days{year{2020} / 12 / 31} + hours{23} + minutes{59} + seconds{58} + microseconds{250};
  EXPECT_EQ(db::FormatTime(t), "2020-12-31 23:59:58.000250+00");
  auto back = db::ParseTime(db::FormatTime(t));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, t);
  // The offset is subtracted: 01:59:58 at +02 is 23:59:58 UTC on the day before, here also in the
  // year before.
  auto off = db::ParseTime("2021-01-01 01:59:58.00025+02");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, t);
  // Text without an offset is taken as UTC, not as the local time of the machine.
  auto plain = db::ParseTime("2020-12-31 23:59:58.00025");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, t);
  // PostgreSQL can write "infinity" for a timestamp, but the parser reports an error for it
  // instead of picking some finite time.
  EXPECT_FALSE(db::ParseTime("infinity").ok());
  // 2020 is a leap year, yet February still ends at 29; the day must be refused, not carried over
  // into March.
  EXPECT_FALSE(db::ParseTime("2020-02-30 00:00:00").ok());
}

TEST(Time, UnixSecondsRoundDown) {
  using namespace std::chrono;
  // Rounding is toward the past, not toward zero: one microsecond before the epoch gives -1, where
  // plain integer division would give 0. The last case is two seconds short of 1609459200, the
  // start of 2021 in UTC, and its 250 microseconds are dropped.
  const db::TimePoint epoch{};
  const struct {
    db::TimePoint t;
    int64_t want;
  } cases[] = {
      {epoch, 0},
      {epoch + milliseconds{999}, 0},
      {epoch - microseconds{1}, -1},
      {sys_days{year{2020} / 12 / 31} + hours{23} + minutes{59} + seconds{58} + microseconds{250}, 1609459198},
  };
  for (const auto& c : cases) EXPECT_EQ(db::UnixSeconds(c.t), c.want) << db::FormatTime(c.t);
}

class PoolTest : public testsupport::PgTest {};

TEST_F(PoolTest, ConnectionsRunInUTCWhateverTheStringSays) {
  // The connection string asks for another zone through a startup option, so UTC in the answer
  // shows that the pool's choice wins over it.
  auto pool = Pool::Create(dsn_ + " options='-c TimeZone=America/New_York'");
  // The second turn can run on the connection the first gave back, so the setting has to outlast
  // one use.
  for (int i = 0; i < 2; i++) {
    auto rows = pool->Query("SHOW TimeZone");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(rows->text(0, 0), "UTC");
  }
}

TEST_F(PoolTest, ValuesRoundTrip) {
  auto pool = Pool::Create(dsn_);
  using namespace std::chrono;
  db::TimePoint t = sys_days{year{2024} / 2 / 29} + hours{12} + microseconds{7};
  // The length is passed because the first byte is zero: built from the bare literal, the string
  // would be empty. The other bytes are a control byte, one that is not valid UTF-8, a quote and a
  // backslash.
  db::Bytes raw{std::string("\x00\x01\xff'\\", 5)};
  // The casts fix the type of each parameter on the server. The integer is -(2^53 + 1), which a
  // double cannot hold, so a detour through floating point would show as a changed last digit.
  auto rows = pool->Query("SELECT $1::bigint, $2::float8, $3::bool, $4::text, $5::bytea, $6::timestamptz, $7::text",
                          {int64_t{-9007199254740993}, 0.1, true, "it's \\ \"x\"", raw, t, std::nullopt});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto row = rows->row<int64_t, double, bool, std::string, db::Bytes, db::TimePoint, std::optional<std::string>>(0);
  ASSERT_TRUE(row.ok()) << row.error().message();
  auto [i, d, b, s, by, tm, n] = *row;
  EXPECT_EQ(i, -9007199254740993);
  // Compared exactly, not within a tolerance: the text form has to carry enough digits to give the
  // same double again.
  EXPECT_EQ(d, 0.1);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "it's \\ \"x\"");
  EXPECT_EQ(by, raw);
  EXPECT_EQ(tm, t);
  EXPECT_FALSE(n.has_value());

  // NULL cannot go into a holder that is not nullable.
  auto nul = pool->Query("SELECT NULL::bigint");
  ASSERT_TRUE(nul.ok());
  EXPECT_FALSE(nul->row<int64_t>(0).ok());
  EXPECT_TRUE(nul->row<std::optional<int64_t>>(0).ok());
}

// Results are read as text: settings of the database that change how values
// are written (which ALTER DATABASE or the environment may set) do not
// change what the pool reads.
TEST_F(PoolTest, DatabaseSettingsDoNotChangeValues) {
  // Each entry changes how the server writes dates, bytes or floats, or how it reads and writes
  // text. They are applied one at a time, so a failure names the setting behind it.
  const char* settings[] = {"DateStyle = 'SQL, DMY'", "DateStyle = 'German'", "DateStyle = 'Postgres, MDY'",
                            "bytea_output = 'escape'", "extra_float_digits = 0", "extra_float_digits = -15",
                            "client_encoding = 'LATIN1'"};
  using namespace std::chrono;
  const db::TimePoint t = sys_days{year{2024} / 2 / 29} + hours{12} + microseconds{7};
  const db::Bytes raw{std::string("\x00\x01\xff'\\ab", 7)};
  // At extra_float_digits = 0 the server writes 15 digits, 0.333333333333333, which parses to a
  // different double than 1.0 / 3.0.
  const double third = 1.0 / 3.0;
  // UTF-8 of two, three and four bytes per character. The last two characters do not exist in
  // LATIN1.
  const std::string text = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  for (const char* setting : settings) {
    // RESET takes the bare name, so the text up to the first space is cut out: "DateStyle =
    // 'German'" gives "DateStyle".
    const std::string name = std::string(setting).substr(0, std::string(setting).find(' '));
    ASSERT_EQ(testsupport::exec_sql(dsn_, "ALTER DATABASE " + dbname_ + " SET " + setting), "");
    // A failed ASSERT returns from the enclosing function. Inside this lambda it leaves only the
    // lambda, so the RESET below still runs and the setting does not leak into the next turn.
    [&] {
      // ALTER DATABASE ... SET applies to sessions that start later, so every setting needs a pool
      // with new connections.
      auto pool = Pool::Create(dsn_);
      // The server must see the text's characters, not only give back its bytes.
      auto rows = pool->Query(R"(SELECT $1::timestamptz, $2::bytea, $3::float8, $4::text,
                                        $4::text = U&'caf\00E9 \20AC \+01F600')",
                              {t, raw, third, text});
      ASSERT_TRUE(rows.ok()) << setting << ": " << rows.error().message();
      auto row = rows->row<db::TimePoint, db::Bytes, double, std::string, bool>(0);
      ASSERT_TRUE(row.ok()) << setting << ": " << row.error().message();
      auto [tm, by, d, s, same] = *row;
      EXPECT_EQ(tm, t) << setting;
      EXPECT_EQ(by, raw) << setting;
      EXPECT_EQ(d, third) << setting;
      EXPECT_EQ(s, text) << setting;
      EXPECT_TRUE(same) << setting;
    }();
    ASSERT_EQ(testsupport::exec_sql(dsn_, "ALTER DATABASE " + dbname_ + " RESET " + name), "");
  }
}

TEST_F(PoolTest, ErrorsCarryTheSQLStateAndNoDetail) {
  auto pool = Pool::Create(dsn_);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (k text PRIMARY KEY); INSERT INTO t VALUES ('s3cret-key')").ok());
  // For a duplicate key the server also sends a detail line that quotes the key's value. The error
  // may name the constraint but must not carry that value, since messages end up in logs.
  auto err = pool->Exec("INSERT INTO t VALUES ('s3cret-key')");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), "23505");
  EXPECT_EQ(err.message(), "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)");
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
  EXPECT_EQ(pool->Query("SELECT * FROM missing").error().code(), "42P01");
}

TEST_F(PoolTest, NestedTransactionsGetConnectionsOfTheirOwn) {
  auto pool = Pool::Create(dsn_);
  // The argument true asks for a read-only transaction. All three stay open together, so none can
  // borrow the connection of another.
  auto outer = pool->Begin(true);
  ASSERT_TRUE(outer.ok());
  auto inner = pool->Begin(true);
  ASSERT_TRUE(inner.ok());
  auto innermost = pool->Begin(false);
  ASSERT_TRUE(innermost.ok());
  EXPECT_NE(outer->conn().BackendPID(), inner->conn().BackendPID());
  EXPECT_NE(inner->conn().BackendPID(), innermost->conn().BackendPID());
  EXPECT_EQ(pool->open_count(), 3u);
  // Read-only means read-only.
  EXPECT_EQ(inner->Exec("CREATE TABLE x (a int)").code(), "25006");
  EXPECT_TRUE(innermost->Commit().ok());
  EXPECT_TRUE(inner->Rollback().ok());
  EXPECT_TRUE(outer->Rollback().ok());
}

TEST_F(PoolTest, KeepsOnlyAFewIdleConnections) {
  auto pool = Pool::Create(dsn_, {.max_idle = 3});
  {
    std::vector<db::Tx> txs;
    for (int i = 0; i < 10; i++) {
      auto tx = pool->Begin(true);
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      // Keeping the transaction in the vector keeps its connection taken. If it ended with the
      // turn, the next Begin could reuse that connection and the count would not reach 10.
      txs.push_back(std::move(*tx));
    }
    EXPECT_EQ(pool->open_count(), 10u);
    for (auto& tx : txs) EXPECT_TRUE(tx.Rollback().ok());
  }
  // Of the ten connections given back, three stay idle and seven are closed, which lowers
  // open_count as well.
  EXPECT_EQ(pool->idle_count(), 3u);
  EXPECT_EQ(pool->open_count(), 3u);
  // Asks the server for its own count. The query runs on one of the three idle connections and so
  // counts itself; a connection opened for it would make four.
  auto n = pool->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->text(0, 0), "3");
}

TEST_F(PoolTest, ABrokenConnectionIsReplaced) {
  auto pool = Pool::Create(dsn_);
  // Three idle connections, all of which the server then ends.
  std::vector<int> pids;
  {
    // These transactions end by destruction, without Commit or Rollback, and their connections
    // must still come back fit for use.
    std::vector<db::Tx> txs;
    for (int i = 0; i < 3; i++) {
      auto tx = pool->Begin(true);
      ASSERT_TRUE(tx.ok());
      pids.push_back(tx->conn().BackendPID());
      txs.push_back(std::move(*tx));
    }
  }
  ASSERT_EQ(pool->idle_count(), 3u);
  for (int pid : pids) {
    // exec_sql connects through dsn_, outside the pool, so the pool is not told that its
    // connections have ended.
    std::string err = testsupport::exec_sql(dsn_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    ASSERT_EQ(err, "");
  }
  // The next requests succeed on new connections.
  auto tx = pool->Begin(false);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // Checked against all three, as any dead idle connection might have been handed out.
  for (int pid : pids) EXPECT_NE(tx->conn().BackendPID(), pid);
  EXPECT_TRUE(tx->Exec("SELECT 1").ok());
  EXPECT_TRUE(tx->Commit().ok());
  auto rows = pool->Query("SELECT 1");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
}

TEST_F(PoolTest, ATransactionWhoseConnectionDiesFailsAndTheConnectionIsDropped) {
  auto pool = Pool::Create(dsn_);
  int pid = 0;
  {
    auto tx = pool->Begin(false);
    ASSERT_TRUE(tx.ok());
    pid = tx->conn().BackendPID();
    ASSERT_EQ(testsupport::exec_sql(dsn_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "");
    // The connection may take a moment to notice; a statement or the
    // commit fails either way.
    util::Error err = tx->Exec("SELECT 1");
    if (err.ok()) err = tx->Commit();
    EXPECT_FALSE(err.ok());
  }
  // The dead connection must not go back among the idle ones, where the next request would get it.
  EXPECT_EQ(pool->idle_count(), 0u);
  auto tx = pool->Begin(true);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_NE(tx->conn().BackendPID(), pid);
}

TEST(PoolDown, ARequestWhileTheDatabaseIsDownFails) {
  // A port with nothing listening: the connection attempt is refused.
  auto pool = Pool::Create("host=127.0.0.1 port=1 user=nobody dbname=nothing connect_timeout=2");
  auto tx = pool->Begin(true);
  ASSERT_FALSE(tx.ok());
  // The message names the host that was tried, so a log shows which database could not be reached.
  EXPECT_NE(tx.error().message().find("127.0.0.1"), std::string::npos) << tx.error().message();
  // A failed attempt must give up its place in the count; otherwise repeated failures would use up
  // max_open with no connection behind them.
  EXPECT_EQ(pool->open_count(), 0u);
}

TEST_F(PoolTest, EveryConnectionPreparesTheStatementSet) {
  auto pool = Pool::Create(dsn_);
  ASSERT_TRUE(pool->SetStatements({{"plus1", "SELECT $1::int + 1"}, {"twice", "SELECT $1::text || $1::text"}}).ok());
  std::vector<db::Tx> txs;
  // The earlier transactions stay open, so each turn gets another connection, and each must know
  // plus1 without the test preparing it. The results are 1, 2 and 3.
  for (int i = 0; i < 3; i++) {
    auto tx = pool->Begin(true);
    ASSERT_TRUE(tx.ok());
    auto r = tx->ExecPrepared("plus1", {i});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->text(0, 0), std::to_string(i + 1));
    txs.push_back(std::move(*tx));
  }
  txs.clear();

  // A set with a statement that does not prepare is refused as a whole.
  size_t failed = 99;
  util::Error err = pool->SetStatements({{"ok", "SELECT 1"}, {"bad", "SELECT * FROM missing"}, {"x", "SELECT 2"}},
                                        &failed);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(err.code(), "42P01");
  // The two statements set earlier are still in force: the refused set neither replaced them nor
  // added its first, valid statement.
  EXPECT_EQ(pool->StatementCount(), 2u);

  // Removing the set: connections forget it.
  ASSERT_TRUE(pool->SetStatements({}).ok());
  auto tx = pool->Begin(true);
  ASSERT_TRUE(tx.ok());
  // The connection may be one that had plus1 prepared before. 26000 is the SQLSTATE for a prepared
  // statement that does not exist.
  EXPECT_EQ(tx->ExecPrepared("plus1", {1}).error().code(), "26000");
}

TEST_F(PoolTest, PipelineGivesEachResultWithCountAndSQLState) {
  auto pool = Pool::Create(dsn_);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (k int PRIMARY KEY, v text)").ok());
  ASSERT_TRUE(pool->SetStatements({{"ins", "INSERT INTO t (k, v) VALUES ($1, $2)"},
                                    {"upd", "UPDATE t SET v=$2 WHERE k <= $1"},
                                    {"get", "SELECT k, v FROM t WHERE k = $1"}}).ok());
  {
    auto tx = pool->Begin(false);
    ASSERT_TRUE(tx.ok());
    std::vector<db::BatchItem> items;
    // Results match items by position: 0 to 4999 are the inserts, n is the update and n + 1 the
    // select.
    const int n = 5000;
    for (int k = 0; k < n; k++) items.push_back({"ins", {k, "value " + std::to_string(k)}});
    items.push_back({"upd", {9, "nine or less"}});
    items.push_back({"get", {3}});
    auto res = tx->Pipeline(items);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_EQ(res->size(), items.size());
    for (int k = 0; k < n; k++) {
      ASSERT_TRUE((*res)[k].err.ok()) << k << ": " << (*res)[k].err.message();
      ASSERT_EQ((*res)[k].affected, 1);
    }
    // Keys start at 0, so k <= 9 covers ten rows.
    EXPECT_EQ((*res)[n].affected, 10);
    ASSERT_EQ((*res)[n + 1].rows.size(), 1);
    // Row 3 was inserted and then updated in the same pipeline, so the select sees the work of the
    // items before it.
    EXPECT_EQ((*res)[n + 1].rows.text(0, 1), "nine or less");
    // The connection is back in normal mode.
    EXPECT_TRUE(tx->Exec("SELECT 1").ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  {
    auto tx = pool->Begin(false);
    ASSERT_TRUE(tx.ok());
    // Key 1 was committed by the block above, so the middle insert fails. The pipeline as a whole
    // still returns ok: the failure is held in that item's err, and the item after it is marked as
    // aborted, not run.
    auto res = tx->Pipeline({{"ins", {100000, "new"}}, {"ins", {1, "duplicate"}}, {"ins", {100001, "after"}}});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_TRUE((*res)[0].err.ok());
    EXPECT_EQ((*res)[1].err.code(), "23505");
    EXPECT_TRUE((*res)[2].err.is(db::ErrPipelineAborted));
    EXPECT_TRUE(tx->Rollback().ok());
  }
  {
    // A statement that cannot be sent (too many parameters) fails the
    // pipeline; the connection is left usable.
    auto tx = pool->Begin(false);
    ASSERT_TRUE(tx.ok());
    // The wire protocol counts parameters in 16 bits, at most 65535, so 70000 cannot be sent. The
    // item before it is valid, so the failure comes with work already queued.
    db::Params many(70000, db::Param(1));
    auto res = tx->Pipeline({{"ins", {200000, "sent"}}, {"ins", many}});
    EXPECT_FALSE(res.ok());
    EXPECT_TRUE(tx->Exec("SELECT 1").ok());
    EXPECT_TRUE(tx->Rollback().ok());
  }
  // Both later transactions were rolled back, so keys 100000 and 200000 are gone and just the
  // first 5000 rows remain.
  auto count = pool->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->text(0, 0), "5000");
}

TEST_F(PoolTest, ListenGetsNotifications) {
  // LISTEN belongs to one session, so the listener holds a connection of its own outside the pool.
  auto listener = db::Conn::Open(dsn_);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  ASSERT_TRUE((*listener)->Listen("eventlog_notif").ok());
  // Running out of time is not an error: the result is ok and holds no notification.
  auto none = (*listener)->WaitNotification(std::chrono::milliseconds(10));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto pool = Pool::Create(dsn_);
  auto tx = pool->Begin(false);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Query("SELECT pg_notify('eventlog_notif', $1)", {"{\"type\":\"start\"}"}).ok());
  // The server delivers a notification when the sending transaction commits, so the wait must come
  // after this.
  ASSERT_TRUE(tx->Commit().ok());
  auto n = (*listener)->WaitNotification(std::chrono::seconds(30));
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->channel, "eventlog_notif");
  EXPECT_EQ((*n)->payload, "{\"type\":\"start\"}");
}

TEST_F(PoolTest, AfterCloseWorkIsRefused) {
  auto pool = Pool::Create(dsn_);
  // Taken before Close, to show that closing refuses new work but does not cut off work under way.
  auto held = pool->Begin(false);
  ASSERT_TRUE(held.ok());
  pool->Close();
  EXPECT_TRUE(pool->Begin(true).error().is(db::ErrPoolClosed));
  EXPECT_TRUE(pool->Exec("SELECT 1").is(db::ErrPoolClosed));
  // A transaction that was open still finishes; its connection then closes.
  EXPECT_TRUE(held->Commit().ok());
  { db::Tx done = std::move(*held); }
  EXPECT_EQ(pool->open_count(), 0u);
}

// The pool gets over a restart of the server: requests fail while it is
// down and succeed again once it is back, without a new pool.
TEST(PoolRestart, RecoversWhenTheDatabaseComesBack) {
  if (testsupport::cluster_dsn().empty()) GTEST_SKIP() << "needs PostgreSQL: set VANTREL_TEST_PG (scripts/test does)";
  testsupport::Cluster cluster;
  ASSERT_EQ(cluster.start(), "");

  auto pool = Pool::Create(cluster.dsn());
  auto ping = [&] { return pool->Query("SELECT 1"); };
  {
    std::vector<db::Tx> held;  // several idle connections afterwards
    for (int i = 0; i < 3; i++) {
      auto tx = pool->Begin(true);
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      held.push_back(std::move(*tx));
    }
  }
  ASSERT_EQ(pool->idle_count(), 3u);

  // The three idle connections are now dead, though the pool has had no call that could tell it
  // so.
  ASSERT_EQ(cluster.stop(), "");
  auto down = ping();
  EXPECT_FALSE(down.ok());
  EXPECT_FALSE(pool->Begin(false).ok());
  // The failed requests must also have cleared out the dead idle connections, or they would be
  // handed out after the restart.
  EXPECT_EQ(pool->idle_count(), 0u);

  ASSERT_EQ(cluster.start(), "");
  auto up = ping();
  EXPECT_TRUE(up.ok()) << up.error().message();
  auto tx = pool->Begin(false);
  EXPECT_TRUE(tx.ok()) << tx.error().message();
  if (tx.ok()) {
    EXPECT_TRUE(tx->Commit().ok());
  }
}

// At most max_open connections: a request beyond waits and gets the first
// one given back; the count of open connections never passes the maximum.
TEST_F(PoolTest, WaitsForAConnectionAtTheMaximum) {
  auto pool = Pool::Create(dsn_, {.max_idle = 4, .max_open = 2, .wait_timeout = std::chrono::seconds(60)});
  auto a = pool->Begin(true);
  auto b = pool->Begin(true);
  ASSERT_TRUE(a.ok() && b.ok());
  const int pidA = a->conn().BackendPID();
  // Written by the waiter thread and read here while it runs, hence atomic. Zero means that no
  // connection has arrived yet.
  std::atomic<int> gotPID{0};
  std::thread waiter([&] {
    auto c = pool->Acquire();
    if (c.ok()) gotPID = (*c)->BackendPID();
  });
  // Without this wait, a could be given back before the other thread asks, and nothing would have
  // waited. The loop gives up after 6000 * 5 ms, 30 seconds, well within the 60 second
  // wait_timeout.
  for (int i = 0; i < 6000 && pool->waiting_count() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool->waiting_count(), 1u);
  EXPECT_EQ(pool->open_count(), 2u);
  EXPECT_EQ(gotPID.load(), 0);
  EXPECT_TRUE(a->Rollback().ok());
  { db::Tx done = std::move(*a); }  // back to the pool
  waiter.join();
  // The same backend as a had: the connection was passed on, not closed and replaced by a new one.
  EXPECT_EQ(gotPID.load(), pidA);
  EXPECT_EQ(pool->waiting_count(), 0u);
  EXPECT_LE(pool->open_count(), 2u);
}

TEST_F(PoolTest, WaitTimesOutWithItsErrorAndALogLine) {
  testsupport::LogCapture log;
  auto pool = Pool::Create(dsn_, {.max_open = 1, .wait_timeout = std::chrono::milliseconds(50)});
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  auto second = pool->Acquire();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(db::ErrPoolTimeout));
  EXPECT_EQ(pool->Exec("SELECT 1").kind(), &db::ErrPoolTimeout);
  // One line for each of the two failed requests, Acquire and Exec. The one asking is not counted
  // among the waiting, hence 0 in both.
  EXPECT_EQ(log.with("db: no connection free after 50 ms: 1 open, 0 more waiting").size(), 2u);
  // A connection given back ends the shortage.
  { db::PooledConn back = std::move(*held); }
  EXPECT_TRUE(pool->Exec("SELECT 1").ok());
}

TEST_F(PoolTest, CloseWakesTheWaiters) {
  auto pool = Pool::Create(dsn_, {.max_open = 1, .wait_timeout = std::chrono::seconds(60)});
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  // Written by the waiter thread without a lock, so it may be read only after join.
  util::Error err;
  std::thread waiter([&] { err = pool->Exec("SELECT 1"); });
  // The request must already be waiting when Close is called; otherwise it would be refused on
  // arrival and the waking would go untested.
  for (int i = 0; i < 6000 && pool->waiting_count() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool->Close();
  waiter.join();
  // The connection is still held, so nothing else can end the wait early. If Close did not wake
  // the waiter, it would end after 60 seconds with ErrPoolTimeout instead.
  EXPECT_TRUE(err.is(db::ErrPoolClosed)) << err.message();
}

}  // namespace
