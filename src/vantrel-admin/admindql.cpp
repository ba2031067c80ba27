/*
 * Runs the admin queries as prepared statements and hands their rows one by one to a callback.
 * Init registers the SQL table with the database and keeps the statement names in stmts, which
 * quickList and serversList index by position. Init must therefore succeed before either is
 * called, and Fini ends their use.
 */
#include "vantrel-admin/admindql.h"

#include "util/log.h"

namespace admin {

const std::vector<std::string>& adminStatements() {
  // The position here is the index used with stmts.at, so a statement put in the middle would
  // shift the ones the list methods run.
  static const std::vector<std::string> table{
      "SELECT id, slug, data, valid_until, code FROM quick ORDER BY id DESC LIMIT $1",
      "SELECT data FROM quick WHERE slug=$1",
      "SELECT servers.id, servers.name, servers.created, servers.last_report, users.email, "
      "users.name FROM servers JOIN users ON servers.user_id = users.id ORDER BY servers.id DESC",
      "SELECT report FROM servers WHERE id=$1",
  };
  return table;
}

util::Error AdminDQL::Init() {
  const auto& table = adminStatements();
  std::vector<std::pair<std::string, std::string>> set;
  for (size_t i = 0; i < table.size(); i++) set.emplace_back("admin" + std::to_string(i), table[i]);
  // Starts one past the end, so a failure that reports no statement logs an empty text instead of
  // indexing the table.
  size_t failed = table.size();
  if (util::Error err = db->SetStatements(set, &failed); !err.ok()) {
    Fini();
    VLOG("AdminDQL init: failed to prepare stmt:\n{}\nerror: {}",
         failed < table.size() ? table[failed] : "", err.message());
    return util::errorf("AdminDQL init: failed to prepare stmt");
  }
  // Names are stored only after registration succeeded, in table order: "admin0" to "admin3".
  stmts.clear();
  for (auto& [name, sql] : set) stmts.push_back(name);
  return {};
}

void AdminDQL::Fini() {
  if (!stmts.empty() && db) (void)db->SetStatements({});  // at exit, nothing to do on failure
  stmts.clear();
}

util::Error AdminDQL::quickList(db::Tx& tx, uint64_t limit, const quickListCallback& cb) {
  auto rows = tx.ExecPrepared(stmts.at(0), {limit});
  if (!rows) {
    VLOG("main.AdminDQL.quickList: query failed: limit={} err={}", limit, rows.error().message());
    return rows.error();
  }
  for (int r = 0; r < rows->size(); r++) {
    int64_t id = 0;
    std::string slug, data, code;
    Time validUntil;
    // The targets follow the column order of the SELECT, so both must change together.
    if (util::Error err = rows->scan(r, id, slug, data, validUntil, code); !err.ok()) {
      VLOG("main.AdminDQL.quickList: scan failed: limit={} err={}", limit, err.message());
      return err;
    }
    // A callback that returns false ends the listing early, which counts as success.
    if (!cb(id, slug, data, validUntil, code)) return {};
  }
  return {};
}

util::Error AdminDQL::serversList(db::Tx& tx, const serversListCallback& cb) {
  auto rows = tx.ExecPrepared(stmts.at(2), {});
  if (!rows) {
    VLOG("main.AdminDQL.serversList: query failed: err={}", rows.error().message());
    return rows.error();
  }
  for (int r = 0; r < rows->size(); r++) {
    int64_t id = 0;
    std::string name, email, userName;
    Time created;
    std::optional<Time> last;
    // A NULL users.name is read as nullopt and reaches the callback as an empty string, whereas a
    // missing last report stays nullopt.
    std::optional<std::string> uname;
    if (util::Error err = rows->scan(r, id, name, created, last, email, uname); !err.ok()) {
      VLOG("main.AdminDQL.serversList: scan failed: err={}", err.message());
      return err;
    }
    if (!cb(id, name, created, last, email, uname.value_or(""))) return {};
  }
  return {};
}

}  // namespace admin
