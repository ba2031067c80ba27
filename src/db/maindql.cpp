#include "db/maindql.h"

#include <cassert>
#include <cstring>

#include "db/dal.h"
#include "db/sharing.h"

namespace db {

namespace {

constexpr ArgName M(const char* name) { return {name, true}; }

using F = Family;
using L = LineArgs;

// The statement table; the order is the index order of Stmt.
std::vector<StatementDef> makeTable() {
  return {
      // 0
      {"quickInsert", F::Exec, "INSERT INTO quick (data, slug, valid_until, code) VALUES ($1, $2, $3, $4)",
       L::Pairs, {M("data"), {"slug"}, {"validUntil"}, M("code")}},
      {"quickGet", F::QueryRow, "SELECT data, valid_until FROM quick WHERE valid_until >= now() AND slug=$1",
       L::Pairs, {{"slug"}}},
      {"quickDelete", F::ExecOne, "DELETE FROM quick WHERE slug=$1 AND code=$2 AND valid_until >= now()",
       L::Pairs, {{"slug"}, M("code")}},
      {"quickReap", F::ExecCount, "DELETE FROM quick WHERE valid_until < now()", L::None, {}},
      {"userAdd", F::QueryRow,
       "INSERT INTO users (name, email, company, password, apikey, email_verify_slug) VALUES ($1, $2, $3, "
       "$4, $5, $6) RETURNING id",
       L::Bare, {}},
      // 5
      {"userAddByInvite", F::QueryRow,
       "INSERT INTO users (name, email, company, password, account_type, email_verify_slug, "
       "email_verified_at) VALUES ($1, $2, $3, $4, 2, $5, now()) RETURNING id",
       L::Bare, {}},
      {"userUpdateProfile", F::ExecOne, "UPDATE users SET name=$2, company=$3, weekly_update=$4 WHERE id=$1",
       L::Pairs, {{"id"}, {"name"}, {"company"}, {"weekly"}}},
      {"userUpdatePassword", F::ExecOne, "UPDATE users SET password=$2 WHERE id=$1", L::Bare, {}},
      {"userUpdateAPIKey", F::ExecOne, "UPDATE users SET apikey=$2 WHERE id=$1", L::Pairs,
       {{"id"}, M("apikey")}},
      {"userGet", F::QueryRow, "SELECT id, password FROM users WHERE email=$1", L::Pairs, {{"email"}}},
      // 10
      {"userUpdateRestSlug", F::ExecOne, "UPDATE users SET reset_slug=$2, reset_slug_gen=now() WHERE email=$1",
       L::Pairs, {{"email"}, M("slug")}},
      {"userGetResetSlug", F::QueryRow, "SELECT email FROM users WHERE reset_slug=$1 AND reset_slug_gen > $2",
       L::Pairs, {M("slug"), {"after"}}},
      {"userResetPass", F::ExecOne, "UPDATE users SET password=$2, reset_slug=NULL WHERE reset_slug=$1",
       L::Bare, {}},
      {"userGetProfile", F::QueryRow,
       "SELECT email, name, company, COALESCE(apikey, ''), weekly_update, email_verified_at, "
       "email_verify_slug, account_type FROM users WHERE id=$1",
       L::Pairs, {{"userID"}}},
      {"userGetEncoded", F::QueryRow, "SELECT password FROM users WHERE id=$1", L::Pairs, {{"userID"}}},
      // 15
      {"userDelete", F::ExecOne, "DELETE FROM users WHERE id=$1", L::Pairs, {{"userID"}}},
      {"userSetEmailVerifySlug", F::ExecOne, "UPDATE users SET email_verify_slug=$2 WHERE id=$1", L::Pairs,
       {{"id"}, M("slug")}},
      {"userSetEmailVerified", F::ExecOne, "UPDATE users SET email_verified_at=now() WHERE email_verify_slug=$1",
       L::Pairs, {M("slug")}},
      {"userGetAccountType", F::QueryRow, "SELECT account_type FROM users WHERE id=$1", L::Pairs,
       {{"userID"}}},
      {"userGetIDForEmail", F::QueryRow, "SELECT id FROM users WHERE email=$1", L::Pairs, {{"email"}}},
      // 20
      {"sessionCreate", F::Exec, "INSERT INTO sessions (id, user_id) VALUES ($1, $2)", L::Pairs,
       {M("id"), {"userID"}}},
      {"sessionDelete", F::Exec, "DELETE FROM sessions WHERE id=$1", L::Pairs, {M("id")}},
      {"sessionGet", F::QueryRow, "SELECT user_id FROM sessions WHERE id=$1", L::Pairs, {M("sessionID")}},
      {"sessionPrune", F::ExecCount, "DELETE FROM sessions WHERE created < now() - $1::interval", L::Pairs,
       {{"duration"}}},
      {"siteConfigGetAll", F::QueryRows, "SELECT key, value FROM site_config ORDER BY key ASC", L::None, {}},
      // 25
      {"siteConfigSet", F::Exec,
       "INSERT INTO site_config (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET "
       "value=EXCLUDED.value",
       L::Pairs, {{"key"}, M("value")}},
      {"getUserFromAPIKey", F::QueryRow, "SELECT id FROM users WHERE apikey=$1 LIMIT 1", L::Pairs,
       {M("apikey")}},
      {"insertServer", F::QueryRow, "INSERT INTO servers (user_id, name) VALUES ($1, $2) RETURNING id",
       L::Pairs, {{"userID"}, {"name"}}},
      {"getInfoFromAPIKey", F::QueryRow, "SELECT id FROM users WHERE apikey=$1", L::Silent, {}},
      {"getServerID", F::QueryRow, "SELECT id FROM servers WHERE user_id=$1 and name=$2", L::Pairs,
       {{"userID"}, {"server"}}},
      // 30
      {"getServerCountForUser", F::QueryRow, "SELECT count(*) FROM servers WHERE user_id=$1", L::Pairs,
       {{"userID"}}},
      {"getServersForUser", F::QueryRows,
       "WITH ss AS ( SELECT server_id, count(*) AS count FROM server_shares GROUP BY server_id ) SELECT "
       "s.name, s.last_report, s.problems, coalesce(ss.count, 0) FROM servers s LEFT JOIN ss ON ss.server_id "
       "= s.id WHERE s.user_id = $1 ORDER BY s.name ASC, s.last_report DESC",
       L::Pairs, {{"userID"}}},
      {"deleteServer", F::ExecCount, "DELETE FROM servers WHERE user_id=$1 AND name=$2", L::Pairs,
       {{"userID"}, {"name"}}},
      {"getAlertSettingsAndStatus", F::QueryRow,
       "SELECT id, alert_settings, alert_status FROM servers WHERE user_id=$1 AND name=$2 UNION SELECT s.id, "
       "s.alert_settings, s.alert_status FROM server_shares ss JOIN servers s ON ss.server_id = s.id WHERE "
       "ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id=$2",
       L::Pairs, {{"userID"}, {"name"}}},
      {"setAlertSettings", F::ExecOne, "UPDATE servers SET alert_settings=$2 WHERE id=$1", L::Pairs,
       {{"serverID"}, M("settings")}},
      // 35
      {"setAlertStatus", F::ExecOne, "UPDATE servers SET alert_status=$2, problems=$3 WHERE id=$1", L::Pairs,
       {{"serverID"}, {"status"}, {"problems"}}},
      {"setAlertStatusBySlug", F::ExecOne,
       "UPDATE servers SET alert_status=$3, problems=$4 WHERE id=( SELECT id FROM servers WHERE user_id=$1 "
       "AND name=$2 UNION SELECT s.id FROM server_shares ss JOIN servers s ON ss.server_id = s.id WHERE "
       "ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id=$2 )",
       L::Pairs, {{"userID"}, {"serverSlug"}, {"status"}, {"problems"}}},
      {"insertReport", F::ExecOne, "UPDATE servers SET report=$2, last_report=$3, metric_count=$4 WHERE id=$1",
       L::Bare, {}},
      {"getLastReportTime", F::QueryRow, "SELECT last_report FROM servers WHERE id=$1", L::Pairs,
       {{"serverID"}}},
      {"getLastReport", F::QueryRow,
       "SELECT report, problems FROM servers WHERE user_id=$1 AND name=$2 UNION SELECT s.report, s.problems "
       "FROM server_shares ss JOIN servers s ON ss.server_id = s.id WHERE ss.receiver_email="
       VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id = $2",
       L::Pairs, {{"userID"}, {"serverSlug"}}},
      // 40
      {"insertSeries", F::QueryRow,
       "INSERT INTO series (server_id, qualifier1, metric) VALUES ($1, $2, $3) RETURNING id", L::Pairs,
       {{"serverID"}, {"qualifier1"}, {"metric"}}},
      {"insertMetric", F::ExecCount,
       "WITH s AS ( SELECT id FROM series WHERE server_id=$1 AND qualifier1=$2 AND metric=$3 LIMIT 1 ) INSERT "
       "INTO timeseries (series_id, at, value) SELECT s.id, to_timestamp($4), $5 FROM s",
       L::Pairs, {{"serverID"}, {"qualifier1"}, {"metric"}, {"at"}, {"value"}}},
      {"insertMetricDirect", F::ExecOne,
       "INSERT INTO timeseries (series_id, at, value) VALUES ($1, to_timestamp($2), $3)", L::Pairs,
       {{"seriesID"}, {"at"}, {"value"}}},
      {"queryTimeseries", F::QueryRows,
       "SELECT EXTRACT(EPOCH FROM at)::bigint, value FROM timeseries WHERE at >= to_timestamp($5) AND at <= "
       "to_timestamp($6) AND series_id=( SELECT id FROM series WHERE qualifier1=$3 AND metric=$4 AND "
       "server_id=( SELECT id FROM servers WHERE user_id=$1 AND name=$2 UNION SELECT ss.server_id FROM "
       "server_shares ss JOIN servers s ON ss.server_id = s.id WHERE ss.receiver_email="
       VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id=$2 )) ORDER BY at ASC",
       L::Pairs, {{"userID"}, {"serverName"}, {"qualifier1"}, {"metric"}, {"from"}, {"to"}}},
      {"pruneTimeseries", F::ExecCount,
       "WITH H AS ( SELECT series.id AS seriesid, now()-(users.retention::text || ' day')::interval AS "
       "horizon FROM series JOIN servers ON series.server_id = servers.id JOIN users ON servers.user_id = "
       "users.id ) DELETE FROM timeseries USING H WHERE series_id = H.seriesid AND at < H.horizon",
       L::None, {}},
      // 45
      {"getSettingsInfo", F::QueryRows,
       "SELECT category, name, COALESCE(unit,''), COALESCE(short_desc,''), COALESCE(extra_desc,'') FROM  "
       "settings_info WHERE pgversion=$1 ORDER BY category, name",
       L::Pairs, {{"version"}}},
      {"reportEvent", F::Exec, "INSERT INTO event_log (evtype, evdata) VALUES ($1, $2)", L::Pairs,
       {{"evtype"}, {"evdata"}}},
      {"notifyEvent", F::Exec, "SELECT pg_notify('eventlog_notif', $1)", L::Pairs, {{"evdata"}}},
      {"eventLogPrune", F::ExecCount, "DELETE FROM event_log WHERE at < now() - $1::interval", L::Pairs,
       {{"duration"}}},
      {"getUserServers", F::QueryRows,
       "SELECT users.id, users.name, users.email, servers.id, servers.name, series.id FROM   users JOIN "
       "servers ON users.id = servers.user_id JOIN series on servers.id = series.server_id WHERE  "
       "users.weekly_update AND servers.last_report > now() - '1 day'::interval AND series.qualifier1 = '' "
       "AND series.metric = 1 AND users.account_type = 1 ORDER  BY users.id ASC, servers.id ASC",
       L::None, {}},
      // 50
      {"getNotBeforeTS", F::QueryRow,
       "SELECT min(at) FROM timeseries WHERE series_id = $1 AND at >= $2 AND at <= ($2::timestamp + '1 "
       "hour'::interval)",
       L::Pairs, {{"seriesID"}, {"notBefore"}}},
      {"getNotAfterTS", F::QueryRow,
       "SELECT max(at) FROM timeseries WHERE series_id = $1 AND at >= ($2::timestamp - '1 hour'::interval) "
       "AND at <= $2",
       L::Pairs, {{"seriesID"}, {"notAfter"}}},
      {"getLastReportOfServer", F::QueryRow, "SELECT report FROM servers WHERE id=$1", L::Pairs,
       {{"serverID"}}},
      {"getMetricValueAt", F::QueryRow,
       "SELECT value FROM timeseries WHERE at=$1 AND series_id=( SELECT id FROM series WHERE server_id=$2 AND "
       "qualifier1=$3 AND metric=$4)",
       L::Pairs, {{"at"}, {"serverID"}, {"qualifier1"}, {"metricID"}}},
      {"inviteInfo", F::QueryRow,
       "SELECT ss.receiver_email, u.name FROM server_shares ss JOIN servers s ON ss.server_id = s.id JOIN "
       "users u ON s.user_id = u.id WHERE ss.invite_slug=$1 AND ss.accepted_at IS NULL",
       L::Pairs, {M("inviteSlug")}},
      // 55
      {"inviteAccept", F::ExecOne, "UPDATE server_shares SET accepted_at=now() WHERE invite_slug=$1", L::Pairs,
       {M("inviteSlug")}},
      {"getSharedServersForUser", F::QueryRows,
       "SELECT s.name, ss.id, s.last_report, s.problems FROM server_shares ss JOIN servers s ON ss.server_id "
       "= s.id WHERE ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " ORDER BY s.name ASC, "
       "s.last_report DESC",
       L::Pairs, {{"userID"}}},
      {"sharedServerReceiverGetInfoBySlug", F::QueryRow,
       "SELECT u.name, u.email FROM server_shares ss JOIN servers s ON ss.server_id = s.id JOIN users u ON "
       "s.user_id = u.id WHERE ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id = $2",
       L::Pairs, {{"userID"}, {"ssID"}}},
      {"sharedServerOwnerGetInfoBySlug", F::QueryRow,
       "SELECT u.name, u.email, s.name, ss.invite_slug, ss.receiver_email FROM server_shares ss JOIN servers "
       "s ON ss.server_id = s.id JOIN users u ON s.user_id = u.id WHERE u.id = $1 AND ss.id = $2",
       L::Pairs, {{"userID"}, {"ssID"}}},
      {"sharedServerAdd", F::ExecOne,
       "INSERT INTO server_shares (id, server_id, receiver_email, invite_slug) VALUES ($1, $2, $3, $4)",
       L::Pairs, {{"id"}, {"serverID"}, {"email"}, M("inviteSlug")}},
      // 60
      {"sharedServerGetShares", F::QueryRows,
       "SELECT ss.id, ss.receiver_email, u.name, u.email_verified_at IS NOT NULL FROM server_shares ss JOIN "
       "servers s ON ss.server_id=s.id LEFT JOIN users u ON ss.receiver_email = u.email WHERE s.user_id=$1 AND "
       "s.name=$2",
       L::Pairs, {{"userID"}, {"serverName"}}},
      {"sharedServerRemove", F::ExecOne,
       "DELETE FROM server_shares WHERE id=$2 AND server_id IN (SELECT id FROM servers WHERE user_id=$1)",
       L::Pairs, {{"userID"}, {"slug"}}},
      {"serverIsOwn", F::QueryRow, "SELECT true FROM servers WHERE user_id=$1 AND name=$2", L::Pairs,
       {{"userID"}, {"server"}}},
      {"sharedServerExists", F::QueryRow, "SELECT true FROM server_shares WHERE server_id=$1 AND receiver_email=$2",
       L::Pairs, {{"serverID"}, {"email"}}},
      {"sharedServerUserDelete", F::Exec,
       "DELETE FROM server_shares WHERE receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1"), L::Pairs,
       {{"userID"}}},
      // 65
      {"serverGetIDFromNameOrSlug", F::QueryRow,
       "SELECT id FROM servers WHERE user_id=$1 AND name=$2 UNION SELECT server_id FROM server_shares WHERE "
       "receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " AND id = $2",
       L::Pairs, {{"userID"}, {"serverSlug"}}},
      {"serverGetRepSeriesID", F::QueryRow,
       "SELECT id FROM series WHERE server_id = $1 AND series.qualifier1 = '' AND series.metric = 1", L::Pairs,
       {{"serverID"}}},
      {"seriesGetStmtMetrics", F::QueryRows,
       "SELECT series.qualifier1, series.metric, timeseries.value FROM series JOIN timeseries ON series.id = "
       "timeseries.series_id WHERE series.server_id = $1 AND series.qualifier1 LIKE $2 AND timeseries.at = "
       "to_timestamp($3)",
       L::Pairs, {{"serverID"}, {"qualifier1"}, {"at"}}},
      {"serverGetJustTheLastReport", F::QueryRow, "SELECT report FROM servers WHERE id=$1", L::Pairs,
       {{"serverID"}}},
      {"getChangeAlertSettings", F::QueryRow,
       "SELECT id, chalert_settings FROM servers WHERE user_id=$1 AND name=$2 UNION SELECT s.id, "
       "s.chalert_settings FROM server_shares ss JOIN servers s ON ss.server_id = s.id WHERE "
       "ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " AND ss.id=$2",
       L::Pairs, {{"userID"}, {"name"}}},
      // 70
      {"setChangeAlertSettings", F::ExecOne, "UPDATE servers SET chalert_settings=$2 WHERE id=$1", L::Pairs,
       {{"serverID"}, M("settings")}},
      {"getChangeAlertSettingsForAPIKey", F::QueryRow,
       "SELECT S.chalert_settings FROM servers S JOIN users U ON S.user_id = U.id WHERE U.apikey = $1 AND "
       "S.name = $2",
       L::Pairs, {M("apikey"), {"server"}}},
      {"timeseriesGetMinMaxRecent", F::QueryRow,
       "SELECT min(value), max(value) FROM timeseries WHERE (at BETWEEN now()-'24 hours'::interval AND now()) "
       "AND series_id=( SELECT id FROM series WHERE server_id=$1 AND qualifier1=$2 AND metric=$3)",
       L::Pairs, {{"serverID"}, {"qualifier1"}, {"metric"}}},
      {"timeseriesGetClosest", F::QueryRow,
       "SELECT extract(epoch from at)::bigint, abs(extract(epoch from at)-$2) FROM timeseries WHERE "
       "series_id=( SELECT id FROM series WHERE server_id=$1 AND qualifier1='' AND metric=1 ) AND at BETWEEN "
       "(to_timestamp($2-5*60) at time zone 'utc')::timestamp AND (to_timestamp($2+5*60) at time zone "
       "'utc')::timestamp ORDER BY 2 LIMIT 1",
       L::Pairs, {{"serverID"}, {"at"}}},
  };
}

const char* const kMethodNames[] = {
#define VANTREL_DB_STMT_NAME(n) #n,
    VANTREL_DB_STATEMENTS(VANTREL_DB_STMT_NAME)
#undef VANTREL_DB_STMT_NAME
};

}  // namespace

const std::vector<StatementDef>& Statements() {
  static const std::vector<StatementDef> table = [] {
    auto t = makeTable();
    // The table and Stmt must agree entry by entry.
    assert(t.size() == std::size(kMethodNames));
    for (size_t i = 0; i < t.size(); i++) assert(std::strcmp(t[i].method, kMethodNames[i]) == 0);
    return t;
  }();
  return table;
}

const char* MethodName(Stmt s) { return kMethodNames[static_cast<size_t>(s)]; }

const std::string& StatementName(Stmt s) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (size_t i = 0; i < Statements().size(); i++) v.push_back("vantrel_" + std::to_string(i));
    return v;
  }();
  return names[static_cast<size_t>(s)];
}

util::Error MainDQL::Init() {
  const auto& table = Statements();
  std::vector<std::pair<std::string, std::string>> set;
  set.reserve(table.size());
  for (size_t i = 0; i < table.size(); i++)
    set.emplace_back(StatementName(static_cast<Stmt>(i)), table[i].sql);
  prepared_ = false;
  size_t failed = 0;
  if (util::Error err = db_->SetStatements(set, &failed)) {
    Fini();
    VLOG("MainDQL init: failed to prepare stmt:\n{}\nerror: {}", failed < table.size() ? table[failed].sql : "",
         err);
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

std::string MainDQL::pairs(Stmt s, const Params& args) const {
  const auto& def = Statements()[static_cast<size_t>(s)];
  std::string out;
  for (size_t i = 0; i < def.args.size(); i++) {
    std::string value = i < args.size() ? args[i].display() : "";
    if (def.args[i].masked) value = util::log::mask(value);
    out += def.args[i].name;
    out += '=';
    out += value;
    out += ' ';
  }
  return out;
}

util::Error MainDQL::fail(Stmt s, std::string_view stage, const Params& args, util::Error err) const {
  const auto& def = Statements()[static_cast<size_t>(s)];
  switch (def.line) {
    case LineArgs::Pairs:
      VLOG("db.MainDQL.{}: {}: {}err={}", def.method, stage, pairs(s, args), err);
      break;
    case LineArgs::None:
      VLOG("db.MainDQL.{}: {}: err={}", def.method, stage, err);
      break;
    case LineArgs::Bare:
      VLOG("db.MainDQL.{}: {}: {}", def.method, stage, err);
      break;
    case LineArgs::Silent:
      break;
  }
  return err;
}

util::Result<Rows> MainDQL::run(Tx& tx, Stmt s, Family family, const Params& args,
                                std::string_view stage) const {
  const size_t i = static_cast<size_t>(s);
  if (!prepared_)
    return fail(s, stage, args, util::Error("statements are not prepared"));
  if (Statements()[i].family != family)
    return fail(s, stage, args, util::Error("statement used with the wrong family"));
  auto rows = tx.ExecPrepared(StatementName(s), args);
  if (!rows) return fail(s, stage, args, rows.error());
  return rows;
}

util::Error MainDQL::exec(Tx& tx, Stmt s, const Params& args) const {
  auto rows = run(tx, s, Family::Exec, args, "exec failed");
  return rows ? util::Error() : rows.error();
}

util::Error MainDQL::execOne(Tx& tx, Stmt s, const Params& args) const {
  auto rows = run(tx, s, Family::ExecOne, args, "exec failed");
  if (!rows) return rows.error();
  auto n = rows->affected();
  if (!n) {
    VLOG("db.MainDQL.{}: failed to affected row count: {}", Statements()[static_cast<size_t>(s)].method,
         n.error());
    return n.error();
  }
  return checkOne(s, args, *n);
}

util::Error MainDQL::checkOne(Stmt s, const Params& args, int64_t n) const {
  if (n == 1) return {};
  const auto& def = Statements()[static_cast<size_t>(s)];
  if (def.line == LineArgs::Pairs)
    VLOG("db.MainDQL.{}: got {} rows, expected 1: {}", def.method, n, pairs(s, args));
  else
    VLOG("db.MainDQL.{}: got {} rows, expected 1", def.method, n);
  return util::Error(ErrUnexpectedRowCount);
}

util::Error MainDQL::resultExecOne(Stmt s, const Params& args, const BatchResult& r) const {
  if (r.err) return fail(s, "exec failed", args, r.err);
  return checkOne(s, args, r.affected);
}

util::Result<int64_t> MainDQL::resultRowsAffected(Stmt s, const Params& args, const BatchResult& r) const {
  if (r.err) return fail(s, "exec failed", args, r.err);
  return r.affected;
}

util::Result<int64_t> MainDQL::execRowsAffected(Tx& tx, Stmt s, const Params& args) const {
  auto rows = run(tx, s, Family::ExecCount, args, "exec failed");
  if (!rows) return rows.error();
  auto n = rows->affected();
  if (!n) {
    VLOG("db.MainDQL.{}: failed to get rows affected: {}", Statements()[static_cast<size_t>(s)].method,
         n.error());
    return n.error();
  }
  return *n;
}

}  // namespace db
