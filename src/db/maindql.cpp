/*
 * Collects the statement groups of the storage domains into one registry, prepares them by name
 * and runs them for callers. Each helper goes through run, which checks state and family before
 * executing in the caller's transaction. Failures pass through fail, which logs as the statement's
 * definition asks and hands the error back.
 */
#include "db/maindql.h"

#include <unordered_map>

#include "db/dal.h"

namespace db {

// The returned reference is kept as a handle, so definitions must not move; a deque leaves its
// elements in place when it grows at the end. A method "quickGet" is prepared as
// "vantrel_quickGet".
Stmt StatementGroup::add(StatementDef d) {
  d.name = std::string("vantrel_") + d.method;
  defs_.push_back(std::move(d));
  return defs_.back();
}

// Built on the first call and then fixed. That call must come after static initialization, or
// groups of sources not yet initialized would be missed.
const std::vector<const StatementDef*>& Statements() {
  static const std::vector<const StatementDef*> all = [] {
    std::vector<const StatementDef*> v;
    for (const StatementGroup* g :
         {&quickStatements(), &userStatements(), &sessionStatements(), &eventStatements(), &serverStatements(),
          &reportStatements(), &sharingStatements(), &alertStatements(), &analysisStatements(), &factStatements(),
          &lockInfoStatements()})
      for (const StatementDef& d : g->defs()) v.push_back(&d);
    return v;
  }();
  return all;
}

const StatementDef* FindStatement(std::string_view method) {
  static const std::unordered_map<std::string_view, const StatementDef*> byName = [] {
    std::unordered_map<std::string_view, const StatementDef*> m;
    for (const StatementDef* d : Statements()) m.emplace(d->method, d);
    return m;
  }();
  auto it = byName.find(method);
  return it == byName.end() ? nullptr : it->second;
}

util::Error MainDQL::Init() {
  const auto& table = Statements();
  std::vector<std::pair<std::string, std::string>> set;
  set.reserve(table.size());
  for (const StatementDef* d : table) set.emplace_back(d->name, d->sql);
  // Cleared first, so statements are refused while the set is being replaced.
  prepared_ = false;
  size_t failed = 0;
  if (util::Error err = db_->SetStatements(set, &failed); !err.ok()) {
    // Withdraws the whole set, so no partly prepared state remains.
    Fini();
    VLOG("MainDQL init: failed to prepare stmt:\n{}\nerror: {}", failed < table.size() ? table[failed]->sql : "",
         err);
    // Keeps the database's error code, so callers can still tell the causes apart.
    return util::Error("MainDQL init: failed to prepare stmt").with_code(err.code());
  }
  prepared_ = true;
  return {};
}

void MainDQL::Fini() {
  // Connections drop the statements when they next serve (or close).
  if (db_ && !db_->closed()) (void)db_->SetStatements({});
  prepared_ = false;
}

// Follows the declared names, not the values: a missing argument shows as empty and a surplus one
// is left out. Each pair ends in a space, as in "serverID=7 at=1000 ", so fail can append "err="
// directly.
std::string MainDQL::pairs(Stmt s, const Params& args) const {
  std::string out;
  for (size_t i = 0; i < s.args.size(); i++) {
    std::string value = i < args.size() ? args[i].display() : "";
    if (s.args[i].masked) value = util::log::mask(value);
    out += s.args[i].name;
    out += '=';
    out += value;
    out += ' ';
  }
  return out;
}

util::Error MainDQL::fail(Stmt s, std::string_view stage, const Params& args, util::Error err) const {
  switch (s.line) {
    case LineArgs::Pairs:
      VLOG("db.MainDQL.{}: {}: {}err={}", s.method, stage, pairs(s, args), err);
      break;
    case LineArgs::None:
      VLOG("db.MainDQL.{}: {}: err={}", s.method, stage, err);
      break;
    case LineArgs::Bare:
      VLOG("db.MainDQL.{}: {}: {}", s.method, stage, err);
      break;
    case LineArgs::Silent:
      break;
  }
  return err;
}

util::Result<Rows> MainDQL::run(Tx& tx, Stmt s, Family family, const Params& args,
                                std::string_view stage) const {
  if (!prepared_)
    return fail(s, stage, args, util::Error("statements are not prepared"));
  // Catches a handle passed to the wrong helper before any SQL runs.
  if (s.family != family)
    return fail(s, stage, args, util::Error("statement used with the wrong family"));
  auto rows = tx.ExecPrepared(s.name, args);
  if (!rows) return fail(s, stage, args, rows.error());
  return rows;
}

util::Error MainDQL::exec(Tx& tx, Stmt s, const Params& args) const {
  auto rows = run(tx, s, Family::Exec, args, "exec failed");
  return rows ? util::Error() : rows.error();
}

util::Error MainDQL::execOne(Tx& tx, Stmt s, const Params& args) const {
  auto n = runCount(tx, s, Family::ExecOne, args);
  if (!n) return n.error();
  return checkOne(s, args, *n);
}

util::Result<int64_t> MainDQL::runCount(Tx& tx, Stmt s, Family family, const Params& args) const {
  auto rows = run(tx, s, family, args, "exec failed");
  if (!rows) return rows.error();
  auto n = rows->affected();
  // The statement has already run at this point; only its count could not be read.
  if (!n) VLOG("db.MainDQL.{}: failed to get rows affected: {}", s.method, n.error());
  return n;
}

// Zero rows fail just as two do. The statement has taken effect in the transaction by then, so the
// caller must act on the error to undo it. The line is logged even for Silent statements.
util::Error MainDQL::checkOne(Stmt s, const Params& args, int64_t n) const {
  if (n == 1) return {};
  if (s.line == LineArgs::Pairs)
    VLOG("db.MainDQL.{}: got {} rows, expected 1: {}", s.method, n, pairs(s, args));
  else
    VLOG("db.MainDQL.{}: got {} rows, expected 1", s.method, n);
  return util::Error(ErrUnexpectedRowCount);
}

// Counterpart of execOne for a pipeline: the statement has already run, so only its error and row
// count are judged.
util::Error MainDQL::resultExecOne(Stmt s, const Params& args, const BatchResult& r) const {
  if (!r.err.ok()) return fail(s, "exec failed", args, r.err);
  return checkOne(s, args, r.affected);
}

util::Result<int64_t> MainDQL::resultRowsAffected(Stmt s, const Params& args, const BatchResult& r) const {
  if (!r.err.ok()) return fail(s, "exec failed", args, r.err);
  return r.affected;
}

util::Result<int64_t> MainDQL::execRowsAffected(Tx& tx, Stmt s, const Params& args) const {
  return runCount(tx, s, Family::ExecCount, args);
}

}  // namespace db
