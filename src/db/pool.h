// The connection pool and transactions over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/pq.h"

namespace db {

class Pool;

// A connection taken from the pool; goes back (or is closed when it is
// broken, inside a transaction, or surplus) when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool reused)
      : pool_(std::move(pool)), conn_(std::move(conn)), reused_(reused) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();

  Conn* operator->() { return conn_.get(); }
  Conn& operator*() { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // True when the connection had served earlier work (it may have been
  // broken while idle); false for one opened for this request.
  bool reused() const { return reused_; }
  // Closes the connection instead of returning it.
  void discard() { conn_.reset(); }

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool reused_ = false;
};

// A transaction on a connection of its own. Commit or Rollback ends it; one
// still open when destroyed is rolled back.
class Tx {
 public:
  Tx(PooledConn conn, bool read_only) : conn_(std::move(conn)), read_only_(read_only) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  bool read_only() const { return read_only_; }

  // Runs a text of one or more statements without parameters.
  util::Error Exec(std::string_view sql);
  // Runs one statement with parameters (not prepared).
  util::Result<Rows> Query(const std::string& sql, const Params& params = {});
  // Runs a prepared statement of the pool's set.
  util::Result<Rows> ExecPrepared(const std::string& name, const Params& params);
  // Sends many prepared statements in one round trip and reads each one's
  // result (rows, rows affected, error with its SQLSTATE). After a failed
  // statement the rest are ErrPipelineAborted and the transaction is
  // aborted: the caller's error makes it roll back.
  util::Result<std::vector<BatchResult>> Pipeline(const std::vector<BatchItem>& items);
  // COPY ... FROM STDIN with rows in COPY's text format (Conn::CopyIn).
  util::Result<int64_t> CopyIn(const std::string& sql, std::string_view data);

  util::Error Commit();
  util::Error Rollback();

  Conn& conn() { return *conn_; }

 private:
  util::Error end(const char* sql);
  PooledConn conn_;
  bool read_only_;
  bool done_ = false;
};

struct PoolOptions {
  // Idle connections kept; more are closed when returned. Each new connection
  // prepares the whole statement set, so busy request threads should find one.
  size_t max_idle = 16;
  // Connections open at once (idle plus out). When all are out a request
  // waits up to wait_timeout for one to come back, then fails with
  // ErrPoolTimeout; so a slow database cannot make the pool open connections
  // until the server refuses them. A thread may hold several at once (nested
  // read-only transactions), so keep this well above the request threads'
  // usual need.
  size_t max_open = 64;
  std::chrono::milliseconds wait_timeout{5000};
  int connect_timeout_s = 10;  // unless the connection string names its own
};

// Connections to one database, at most max_open at once (a thread may hold
// several); every connection uses the time zone UTC, ISO dates, hex bytea,
// exact floats and UTF-8, and has prepared the pool's statement set. Broken
// connections are dropped and replaced by new ones on later requests. Safe
// across threads; a PooledConn keeps its pool alive.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Create(std::string dsn, PoolOptions opts = {});
  ~Pool();

  // A healthy connection: an idle one or a new one; waits while max_open are
  // out (ErrPoolTimeout after wait_timeout, with a log line).
  util::Result<PooledConn> Acquire();
  // Begins a transaction (read-only or read-write).
  util::Result<Tx> Begin(bool read_only);

  // Runs a text of statements outside any transaction (e.g. VACUUM). Used
  // for statements that are safe to repeat: when a reused connection proves
  // broken the text is tried again on another one.
  util::Error Exec(std::string_view sql);
  // Runs one statement outside any transaction; same repeat rule as Exec.
  util::Result<Rows> Query(const std::string& sql, const Params& params = {});

  // Installs the statements that every connection prepares, preparing them
  // at once on one connection; on failure nothing is installed and *failed
  // is the index of the first statement that did not prepare. An empty list
  // removes the set.
  util::Error SetStatements(std::vector<std::pair<std::string, std::string>> stmts,
                            size_t* failed = nullptr);
  size_t StatementCount() const;

  // Closes idle connections and refuses further work; connections still out
  // are closed when they come back.
  void Close();
  bool closed() const;

  size_t idle_count() const;
  size_t open_count() const;  // idle plus out
  size_t waiting_count() const;  // requests waiting for a connection

 private:
  friend class PooledConn;
  struct StmtSet {
    uint64_t gen = 0;
    std::vector<std::pair<std::string, std::string>> stmts;
  };

  Pool(std::string dsn, PoolOptions opts) : dsn_(std::move(dsn)), opts_(opts) {}
  util::Result<std::unique_ptr<Conn>> open();
  util::Error prepare(Conn& c, const StmtSet& set, size_t* failed);
  void release(std::unique_ptr<Conn> c);
  void countDown();  // one fewer out; wakes a waiter
  template <typename F>
  auto withRetry(F&& f) -> decltype(f(std::declval<Conn&>()));

  const std::string dsn_;
  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable freed_;  // a connection came back, or the pool closed
  std::deque<std::unique_ptr<Conn>> idle_;
  size_t out_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  std::shared_ptr<const StmtSet> stmts_ = std::make_shared<StmtSet>();
  uint64_t next_gen_ = 1;
};

}  // namespace db
