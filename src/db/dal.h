// DAL: the pool of the service database, its schema migrations and the
// transactions that every unit of storage work runs in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "util/result.h"

namespace db {

// Package errors, compared by identity.
extern const util::ErrorKind ErrEmailExists;         // "email exists"
extern const util::ErrorKind ErrUnexpectedRowCount;  // "unexpected rows affected count"

// A unit of work: gets the open transaction, returns an error or none. It
// must not keep the transaction after it returns.
using Unit = std::function<util::Error(Tx&)>;

class DAL {
 public:
  DAL(std::string dsn, std::vector<std::string> schema, std::string fullSchema);
  ~DAL();
  DAL(const DAL&) = delete;
  DAL& operator=(const DAL&) = delete;

  // Opens the pool, brings the schema to the newest version and checks it.
  util::Error Init();
  // Closes the pool; later work fails with ErrPoolClosed.
  void Fini();
  // The pool, for work outside a transaction (null before Init).
  std::shared_ptr<Pool> DB() const { return db_; }
  // Runs the unit in a read-write transaction: committed when it returns
  // none, rolled back (and its error returned unchanged) otherwise.
  util::Error Update(const Unit& fn);
  // Runs the unit in a read-only transaction, always rolled back.
  util::Error View(const Unit& fn);

 private:
  std::string dsn_;
  std::vector<std::string> schema_;
  std::string fullSchema_;
  std::shared_ptr<Pool> db_;
};

// Runs fn (Tx& -> util::Result<T>) in a read-write (write) or read-only
// transaction and returns its value once the transaction has ended well.
template <typename T, typename F>
util::Result<T> inTx(DAL& dal, bool write, F&& fn) {
  T out{};
  auto unit = [&](Tx& tx) -> util::Error {
    util::Result<T> r = fn(tx);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  };
  util::Error err = write ? dal.Update(unit) : dal.View(unit);
  if (!err.ok()) return err;
  return out;
}

std::unique_ptr<DAL> NewDAL(std::string dsn, std::vector<std::string> schema, std::string fullSchema);

// Checks that the client can use the connection string (nothing connects);
// the error never shows the password.
util::Error checkDSN(const std::string& dsn);

// The version in metadata; 0 when the table does not exist.
util::Result<int> getSchemaVersion(Pool& db);
// Runs fn in a transaction of its own on db: a read-write one (write) is
// committed when fn returns none and otherwise rolled back, fn's error
// returned unchanged; a read-only one is always rolled back. `who` names the
// caller in the log lines of a failed begin, rollback or commit.
util::Error RunInTx(Pool& db, bool write, const Unit& fn, std::string_view who);
// Runs a text of statements in a read-write transaction of its own.
util::Error runSQLInTx(Pool& db, const std::string& sql);

}  // namespace db
