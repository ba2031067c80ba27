/*
 * Hands out database connections, limits how many are open and runs transactions on them. Acquire
 * takes an idle connection or opens one, brings its prepared statements up to date and wraps it in
 * a PooledConn, whose destructor gives it back through Pool::release. Begin, Exec and Query repeat
 * their work when a reused connection turns out to be dead. The mutex guards the idle list, the
 * counters, the closed flag and the current statement set; connecting, probing and closing are
 * done without it.
 */
#include "db/pool.h"

#include <libpq-fe.h>

#include "util/log.h"

namespace db {

// ---- pooled connection -----------------------------------------------------

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  // Moving onto itself would otherwise give the connection back and lose it.
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    reused_ = o.reused_;
  }
  return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() {
  if (pool_) {
    pool_->release(std::move(conn_));  // a discarded (null) one only counts down
    pool_.reset();
  }
}

// ---- transaction -----------------------------------------------------------

Tx::~Tx() {
  // A moved-from Tx has no connection and so does nothing here. Otherwise conn_ is destroyed after
  // this body, which returns the connection to the pool.
  if (!done_ && conn_) {
    // A failed rollback leaves the connection busy or broken; the pool drops it.
    if (conn_->ok()) (void)conn_->Exec("ROLLBACK");
    done_ = true;
  }
}

util::Error Tx::Exec(std::string_view sql) { return conn_->Exec(sql); }

util::Result<Rows> Tx::Query(const std::string& sql, const Params& params) {
  return conn_->Query(sql, params);
}

util::Result<Rows> Tx::ExecPrepared(const std::string& name, const Params& params) {
  return conn_->ExecPrepared(name, params);
}

util::Result<std::vector<BatchResult>> Tx::Pipeline(const std::vector<BatchItem>& items) {
  return conn_->Pipeline(items);
}

util::Result<int64_t> Tx::CopyIn(const std::string& sql, std::string_view data) {
  return conn_->CopyIn(sql, data);
}

util::Error Tx::end(const char* sql) {
  if (done_) return util::Error("transaction already ended");
  // Set before the command runs: even after a failed COMMIT the destructor sends no ROLLBACK, and
  // a connection still in a transaction fails the idle test in Pool::release and is closed.
  done_ = true;
  PGresult* r = PQexec(conn_->raw(), sql);
  util::Error err;
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    err = ResultError(r, conn_->raw());
  } else if (std::string_view(sql) == "COMMIT" && std::string_view(PQcmdStatus(r)) == "ROLLBACK") {
    // COMMIT of a failed transaction rolls back and says so in its tag.
    err = util::Error("commit unexpectedly resulted in rollback");
  }
  PQclear(r);
  return err;
}

util::Error Tx::Commit() { return end("COMMIT"); }
util::Error Tx::Rollback() { return end("ROLLBACK"); }

// ---- pool ------------------------------------------------------------------

std::shared_ptr<Pool> Pool::Create(std::string dsn, PoolOptions opts) {
  // The constructor is private, so make_shared can't reach it; shared_from_this in Acquire needs
  // the pool to be owned by a shared_ptr.
  return std::shared_ptr<Pool>(new Pool(std::move(dsn), opts));
}

Pool::~Pool() = default;

util::Result<std::unique_ptr<Conn>> Pool::open() {
  auto c = Conn::Open(dsn_, opts_.connect_timeout_s);
  if (!c) return c.error();
  // Results are read as text: these fix how values are written, whatever the
  // database, its role or the environment (PGDATESTYLE, PGCLIENTENCODING) set.
  if (util::Error err = (*c)->Exec(
          "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO'; SET bytea_output TO 'hex'; "
          "SET extra_float_digits TO 3; SET client_encoding TO 'UTF8'");
      !err.ok())
    return err;
  return std::move(*c);
}

// Brings a connection to the given set: one at generation 1 facing set 2 drops its statements,
// prepares the new ones and is then marked 2. A matching generation costs no round trip.
util::Error Pool::prepare(Conn& c, const StmtSet& set, size_t* failed) {
  if (c.prepared_gen == set.gen) return {};
  if (c.has_prepared) {
    if (util::Error err = c.Exec("DEALLOCATE ALL"); !err.ok()) return err;
    c.has_prepared = false;
  }
  if (!set.stmts.empty()) {
    // Set before preparing, since a failure part-way can leave some statements on the connection.
    c.has_prepared = true;
    if (util::Error err = c.PrepareAll(set.stmts, failed); !err.ok()) return err;
  }
  c.prepared_gen = set.gen;
  return {};
}

util::Result<PooledConn> Pool::Acquire() {
  std::unique_ptr<Conn> c;
  bool reused = false;
  std::shared_ptr<const StmtSet> set;
  {
    std::unique_lock lk(mu_);
    if (closed_) return util::Error(ErrPoolClosed);
    if (idle_.empty() && out_ >= opts_.max_open) {
      waiting_++;
      bool freed = freed_.wait_for(lk, opts_.wait_timeout, [&] {
        return closed_ || !idle_.empty() || out_ < opts_.max_open;
      });
      waiting_--;
      if (closed_) return util::Error(ErrPoolClosed);
      if (!freed) {
        VLOG("db: no connection free after {} ms: {} open, {} more waiting", opts_.wait_timeout.count(),
             out_, waiting_);
        return util::Error(ErrPoolTimeout);
      }
    }
    out_++;  // counted from here so that a failure below counts back down
    set = stmts_;
    while (!idle_.empty()) {
      // The connection returned last is tried first.
      c = std::move(idle_.back());
      idle_.pop_back();
      // Probing and closing touch the socket, so other threads must not be held up by them; idle_
      // is looked at afresh once the lock is back.
      lk.unlock();
      bool healthy = c->Probe() && c->idle();
      lk.lock();
      if (healthy) {
        reused = true;
        break;
      }
      lk.unlock();
      c.reset();  // a connection lost while idle: drop it
      lk.lock();
    }
  }
  if (!c) {
    auto o = open();
    if (!o) {
      countDown();
      return o.error();
    }
    c = std::move(*o);
  }
  if (util::Error err = prepare(*c, *set, nullptr); !err.ok()) {
    c.reset();
    countDown();
    return err;
  }
  return PooledConn(shared_from_this(), std::move(c), reused);
}

void Pool::countDown() {
  {
    std::lock_guard lk(mu_);
    out_--;
  }
  freed_.notify_one();
}

void Pool::release(std::unique_ptr<Conn> c) {
  std::unique_lock lk(mu_);
  // A connection prepared for an older statement set is closed instead of kept, as is one still
  // inside a transaction.
  if (c && !closed_ && idle_.size() < opts_.max_idle && c->idle() && c->prepared_gen == stmts_->gen) {
    out_--;
    idle_.push_back(std::move(c));
    lk.unlock();
    freed_.notify_one();
    return;
  }
  lk.unlock();
  c.reset();  // closed before its slot is handed on
  countDown();
}

util::Result<Tx> Pool::Begin(bool read_only) {
  while (true) {
    auto c = Acquire();
    if (!c) return c.error();
    util::Error err = (*c)->Exec(read_only ? "BEGIN READ ONLY" : "BEGIN");
    if (err.ok()) return Tx(std::move(*c), read_only);
    // A reused connection that broke while idle: nothing ran, try another.
    bool retry = c->reused() && !(*c)->ok();
    c->discard();
    if (!retry) return err;
  }
}

template <typename F>
auto Pool::withRetry(F&& f) -> decltype(f(std::declval<Conn&>())) {
  while (true) {
    auto c = Acquire();
    if (!c) return c.error();
    auto r = f(**c);
    // An SQL error leaves the connection fine and is returned at once; only a lost reused
    // connection leads to another run. f may therefore run more than once.
    if (r.ok() || !c->reused() || (*c)->ok()) return r;
    c->discard();
  }
}

util::Error Pool::Exec(std::string_view sql) {
  return withRetry([&](Conn& c) { return c.Exec(sql); });
}

util::Result<Rows> Pool::Query(const std::string& sql, const Params& params) {
  return withRetry([&](Conn& c) { return c.Query(sql, params); });
}

util::Error Pool::SetStatements(std::vector<std::pair<std::string, std::string>> stmts, size_t* failed) {
  auto set = std::make_shared<StmtSet>();
  set->stmts = std::move(stmts);
  {
    std::lock_guard lk(mu_);
    // Numbers are not reused, so a connection can't match a set it wasn't prepared for.
    set->gen = next_gen_++;
  }
  if (!set->stmts.empty()) {
    // Prepare on one connection now, so that a statement that does not
    // match the schema fails here and not in a request.
    auto c = Acquire();
    if (!c) return c.error();
    if (util::Error err = prepare(**c, *set, failed); !err.ok()) {
      c->discard();
      return err;
    }
    // lk is declared after c and so unlocks before c is returned, which locks mu_ itself. With
    // stmts_ already replaced, release finds the generation current and can keep the connection.
    std::lock_guard lk(mu_);
    stmts_ = set;
  } else {
    std::lock_guard lk(mu_);
    stmts_ = set;
  }
  return {};
}

size_t Pool::StatementCount() const {
  std::lock_guard lk(mu_);
  return stmts_->stmts.size();
}

void Pool::Close() {
  // Declared outside the locked block so that the connections are closed after mu_ is free.
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
  }
  freed_.notify_all();
}

bool Pool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t Pool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

size_t Pool::waiting_count() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

size_t Pool::open_count() const {
  std::lock_guard lk(mu_);
  return idle_.size() + out_;
}

}  // namespace db
