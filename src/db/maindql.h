// MainDQL: the registry of every statement the daemon's storage runs,
// collected by name from the storage domains and prepared on every
// connection, and the five families of statement helpers that run one of
// them inside the caller's transaction and log its failures.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "util/log.h"
#include "util/result.h"

namespace db {

// How a statement's result is read and what counts as failure.
enum class Family {
  Exec,       // execute
  ExecOne,    // execute; must touch exactly one row
  ExecCount,  // execute; gives the rows affected
  QueryRow,   // one row (the first one)
  QueryRows,  // every row, to a callback
};

// What a failure line shows of the arguments.
enum class LineArgs {
  Pairs,   // name=value for each argument, then err=
  None,    // err= only
  Bare,    // the error alone
  Silent,  // no failure line at all
};

struct ArgName {
  const char* name;
  bool masked = false;
};

// Short names for the statement definitions of the domain sources.
namespace stmtdef {
using F = Family;
using L = LineArgs;
constexpr ArgName M(const char* name) { return {name, true}; }  // a masked argument
}  // namespace stmtdef

// One statement: the method name it is known by (in failure lines and to
// the registry), its family, its SQL and the failure line's arguments.
struct StatementDef {
  const char* method;
  Family family;
  const char* sql;
  LineArgs line;
  std::vector<ArgName> args;
  std::string name = {};  // the prepared name, "vantrel_" and the method; set by the group
};

// A statement handle: the definition, which lives as long as the program.
using Stmt = const StatementDef&;

// The statements of one storage domain. Each domain source keeps one group
// and defines its statements as namespace-scope handles beside the code
// that runs them:
//
//   namespace { StatementGroup stmts; }
//   namespace stmt {
//   Stmt quickGet = stmts.add({"quickGet", F::QueryRow, "SELECT ...", L::Pairs, {{"slug"}}});
//   }
//   const StatementGroup& quickStatements() { return stmts; }
//
// A handle another domain runs too is declared in its domain's header
// (extern Stmt name;) inside namespace db::stmt.
//
// Groups are filled during static initialization and only read afterwards.
class StatementGroup {
 public:
  Stmt add(StatementDef d);
  const std::deque<StatementDef>& defs() const { return defs_; }

 private:
  std::deque<StatementDef> defs_;  // stable addresses for the handles
};

// The domains' groups, which the registry collects.
const StatementGroup& quickStatements();
const StatementGroup& userStatements();
const StatementGroup& sessionStatements();
const StatementGroup& eventStatements();
const StatementGroup& serverStatements();
const StatementGroup& reportStatements();
const StatementGroup& sharingStatements();
const StatementGroup& alertStatements();
const StatementGroup& analysisStatements();
const StatementGroup& factStatements();
const StatementGroup& lockInfoStatements();

// Every statement of every domain, each method name once.
const std::vector<const StatementDef*>& Statements();
// The statement of that method name, or nullptr.
const StatementDef* FindStatement(std::string_view method);

class MainDQL {
 public:
  explicit MainDQL(std::shared_ptr<Pool> db) : db_(std::move(db)) {}

  // Prepares every statement of the table (one connection now, every later
  // connection when it opens); the first failure undoes it all.
  util::Error Init();
  void Fini();
  // Number of statements prepared: the registry's size after Init, else 0.
  size_t prepared() const { return prepared_ ? Statements().size() : 0; }

  // The five families. Each runs statement `s` with `args` ($1, $2, ...) on
  // the caller's transaction, writes the failure line on error and returns
  // the error unchanged (ErrUnexpectedRowCount for a wrong row count).
  util::Error exec(Tx& tx, Stmt s, const Params& args) const;
  util::Error execOne(Tx& tx, Stmt s, const Params& args) const;
  util::Result<int64_t> execRowsAffected(Tx& tx, Stmt s, const Params& args) const;
  // The first row's columns, read into T...; ErrNoRows when there is none.
  template <typename... T>
  util::Result<std::tuple<T...>> queryRow(Tx& tx, Stmt s, const Params& args) const {
    auto rows = run(tx, s, Family::QueryRow, args, "query row failed");
    if (!rows) return rows.error();
    if (rows->size() == 0) return fail(s, "query row failed", args, util::Error(ErrNoRows));
    auto row = rows->template row<T...>(0);
    if (!row) return fail(s, "query row failed", args, row.error());
    return row;
  }
  // Every row's columns, read into fresh T... and handed to cb, which
  // returns true to go on or false to stop.
  template <typename... T, typename F>
  util::Error queryRows(Tx& tx, Stmt s, const Params& args, F&& cb) const {
    auto rows = run(tx, s, Family::QueryRows, args, "query failed");
    if (!rows) return rows.error();
    for (int i = 0; i < rows->size(); i++) {
      auto row = rows->template row<T...>(i);
      if (!row) return fail(s, "scan failed", args, row.error());
      if (!std::apply(cb, std::move(*row))) break;
    }
    return {};
  }

  // Writes the failure line of statement s (for callers that run its
  // results themselves, e.g. through a pipeline) and returns err.
  util::Error fail(Stmt s, std::string_view stage, const Params& args, util::Error err) const;
  // The pipeline item for statement s.
  BatchItem item(Stmt s, Params args) const { return {s.name, std::move(args)}; }

  // Read one statement's pipeline result as its family does, with the same
  // failure lines; `args` are the item's parameters.
  util::Error resultExecOne(Stmt s, const Params& args, const BatchResult& r) const;
  util::Result<int64_t> resultRowsAffected(Stmt s, const Params& args, const BatchResult& r) const;
  template <typename... T>
  util::Result<std::tuple<T...>> resultRow(Stmt s, const Params& args, const BatchResult& r) const {
    if (!r.err.ok()) return fail(s, "query row failed", args, r.err);
    if (r.rows.size() == 0) return fail(s, "query row failed", args, util::Error(ErrNoRows));
    auto row = r.rows.template row<T...>(0);
    if (!row) return fail(s, "query row failed", args, row.error());
    return row;
  }

 private:
  util::Result<Rows> run(Tx& tx, Stmt s, Family family, const Params& args, std::string_view stage) const;
  // Runs s and reads the rows it affected.
  util::Result<int64_t> runCount(Tx& tx, Stmt s, Family family, const Params& args) const;
  std::string pairs(Stmt s, const Params& args) const;
  util::Error checkOne(Stmt s, const Params& args, int64_t n) const;

  std::shared_ptr<Pool> db_;
  std::atomic<bool> prepared_{false};  // between a successful Init and Fini
};

}  // namespace db
