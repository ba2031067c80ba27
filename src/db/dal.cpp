/*
 * Opens the service database and runs units of work on it in transactions. Init checks the
 * connection string, creates the pool, reads the schema version, applies whatever migrations are
 * missing and reads the version again. The pool reaches db_ only after all of that succeeded, so
 * Update and View refuse work until then. Both delegate to RunInTx, which decides between commit
 * and rollback.
 */
#include "db/dal.h"

#include <libpq-fe.h>

#include "util/config.h"
#include "util/log.h"

namespace db {

const util::ErrorKind ErrEmailExists{"email exists"};
const util::ErrorKind ErrUnexpectedRowCount{"unexpected rows affected count"};

namespace {
// The connection string's password removed from a text (libpq's parse
// errors may quote parts of the string).
std::string scrubPassword(const std::string& dsn, std::string msg) {
  std::string masked = util::MaskDSN(dsn);
  // The password is what masking removed: find it by comparing both texts.
  size_t pre = 0;
  while (pre < dsn.size() && pre < masked.size() && dsn[pre] == masked[pre]) pre++;
  // The suffix scan stops where the common prefix ended in either text, so the two never overlap.
  // If masking turned "p=secret x" into "p=*** x", pre and post would both be 2 and the part
  // between them "secret".
  size_t post = 0;
  while (post < dsn.size() - pre && post < masked.size() - pre &&
         dsn[dsn.size() - 1 - post] == masked[masked.size() - 1 - post])
    post++;
  // Both texts agree over the whole string, so nothing was masked and there is nothing to remove.
  if (pre + post >= dsn.size()) return msg;
  std::string secret = dsn.substr(pre, dsn.size() - pre - post);
  auto scrub = [&](const std::string& s) {
    if (s.size() < 3) return;
    for (size_t p; (p = msg.find(s)) != std::string::npos;) msg.replace(p, s.size(), util::log::mask(s));
  };
  scrub(secret);
  // An error may quote just one word of a password with blanks, so each word is scrubbed too:
  // "blue sky" is tried whole first, then as "blue" and "sky".
  for (size_t b = 0; b < secret.size();) {
    size_t e = secret.find_first_of(" \t", b);
    if (e == std::string::npos) e = secret.size();
    if (e > b && e - b < secret.size()) scrub(secret.substr(b, e - b));
    b = e + 1;
  }
  return msg;
}

}  // namespace

util::Error checkDSN(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts) {
    PQconninfoFree(opts);
    return {};
  }
  // libpq can leave err null when it runs out of memory, hence the fallback text. The message is
  // copied before PQfreemem releases it.
  std::string msg = err ? err : "cannot parse connection string";
  if (err) PQfreemem(err);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return util::Error(scrubPassword(dsn, msg));
}

DAL::DAL(std::string dsn, std::vector<std::string> schema, std::string fullSchema)
    : dsn_(std::move(dsn)), schema_(std::move(schema)), fullSchema_(std::move(fullSchema)) {}

DAL::~DAL() = default;

std::unique_ptr<DAL> NewDAL(std::string dsn, std::vector<std::string> schema, std::string fullSchema) {
  return std::make_unique<DAL>(std::move(dsn), std::move(schema), std::move(fullSchema));
}

util::Result<int> getSchemaVersion(Pool& db) {
  auto rows = db.Query("SELECT schema_version FROM metadata");
  util::Error err;
  int version = 0;
  if (!rows) {
    err = rows.error();
    // 42P01 is PostgreSQL's code for an undefined table, here a database without any migration.
    // Other errors, and a metadata table without a row, are returned rather than taken for version
    // 0.
    if (err.code() == "42P01") {
      VLOG("DAL: metadata table not found, assuming schema version 0");
      return 0;
    }
  } else if (rows->size() == 0) {
    err = util::Error(ErrNoRows);
  } else {
    err = rows->scan(0, version);
  }
  if (!err.ok()) {
    VLOG("DAL: failed to get schema version: {}", err);
    return err;
  }
  VLOG("DAL: got schema version {}", version);
  return version;
}

util::Error RunInTx(Pool& db, bool write, const Unit& fn, std::string_view who) {
  auto tx = db.Begin(!write);
  if (!tx) {
    VLOG("DAL: {}: {}", who, tx.error());
    return tx.error();
  }
  util::Error err = fn(*tx);
  // A read-only transaction ends here even on success, and err is then none. If the rollback
  // itself fails, its error is returned in place of fn's.
  if (!write || !err.ok()) {
    if (util::Error rerr = tx->Rollback(); !rerr.ok()) {
      VLOG("DAL: {}: rollback {}failed: {}", who, err.ok() ? "" : "also ", rerr);
      return rerr;
    }
    return err;
  }
  // The work counts as done only once the commit succeeded, so a failed commit is the caller's
  // error although fn returned none.
  if (util::Error cerr = tx->Commit(); !cerr.ok()) {
    VLOG("DAL: {}: commit failed: {}", who, cerr);
    return cerr;
  }
  return {};
}

util::Error runSQLInTx(Pool& db, const std::string& sql) {
  return RunInTx(
      db, true,
      [&](Tx& tx) {
        util::Error err = tx.Exec(sql);
        if (!err.ok()) VLOG("DAL: runSQLInTx: exec failed: {}", err);
        return err;
      },
      "runSQLInTx");
}

util::Error DAL::Init() {
  if (util::Error err = checkDSN(dsn_); !err.ok()) {
    VLOG("sql.Open failed: dsn={}: {}", util::MaskDSN(dsn_), err);
    return err;
  }
  auto db = Pool::Create(dsn_);

  auto current = getSchemaVersion(*db);
  if (!current) {
    db->Close();
    return current.error();
  }
  // Version v is reached by running schema_[v - 1], so the number of scripts is the newest
  // version. A database beyond it is refused, as no script here describes it.
  const int newest = static_cast<int>(schema_.size());
  if (*current > newest) {
    VLOG("DAL: bad schema version: db={}, current={}", *current, newest);
    db->Close();
    return util::errorf("bad schema version {}", *current);
  }
  if (*current == newest) {
    VLOG("DAL: no schema update required");
  } else {
    // An empty database takes the full schema in one step; without a full schema it goes through
    // the scripts from version 1.
    if (*current == 0 && !fullSchema_.empty()) {
      VLOG("DAL: running one-step schema init");
      if (util::Error err = runSQLInTx(*db, fullSchema_); !err.ok()) {
        VLOG("DAL: failed to run schema sql");
        db->Close();
        return util::errorf("schema init failed: {}", err).with_code(err.code());
      }
    } else {
      VLOG("DAL: schema update required {} -> {}", *current, newest);
      // Each script has its own transaction, so a failure keeps the earlier steps. With five
      // scripts and version 3, this runs schema_[3] and then schema_[4].
      for (int v = *current + 1; v <= newest; v++) {
        if (util::Error err = runSQLInTx(*db, schema_[v - 1]); !err.ok()) {
          VLOG("DAL: failed to update schema to {}", v);
          db->Close();
          return util::errorf("schema update failed: {}", err).with_code(err.code());
        }
        VLOG("DAL: schema updated to {}", v);
      }
    }
    VLOG("DAL: schema update completed, rechecking new version");
    // Nothing in Init writes the version: the scripts must set it in metadata themselves, and this
    // second read catches one that did not.
    auto check = getSchemaVersion(*db);
    if (!check) {
      VLOG("DAL: failed to reconfirm new schema version, aborting");
      db->Close();
      return check.error();
    }
    if (*check != newest) {
      VLOG("DAL: unexpected schema version after update {}, aborting", *check);
      db->Close();
      return util::errorf("unexpected schema version after update {}", *check);
    }
  }
  db_ = std::move(db);
  VLOG("DAL started");
  return {};
}

void DAL::Fini() {
  // db_ stays set, so later work passes the null check in Update and View and meets the closed
  // pool.
  if (db_) db_->Close();  // closing cannot fail
  VLOG("DAL shutdown");
}

namespace {
util::Error notStarted() { return util::Error("DAL: not initialised"); }
}  // namespace

util::Error DAL::Update(const Unit& fn) {
  if (!db_) return notStarted();
  return RunInTx(*db_, true, fn, "update");
}

util::Error DAL::View(const Unit& fn) {
  if (!db_) return notStarted();
  return RunInTx(*db_, false, fn, "view");
}

}  // namespace db
