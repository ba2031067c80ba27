// Server lists, the server pages' common data, time-series queries and
// server deletion.
#include "db/servers.h"

#include "db/sharing.h"
#include "db/users.h"
#include "util/log.h"

namespace db {

namespace {
// Declared ahead of the statements because statics in one source file are initialised from top to
// bottom, and each add() call below needs this group to exist already.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
Stmt getServerCountForUser = stmts.add(
    {"getServerCountForUser", F::QueryRow, "SELECT count(*) FROM servers WHERE user_id=$1", L::Pairs,
     {{"userID"}}});
// The LEFT JOIN keeps servers that have no shares, and coalesce turns their missing count into 0.
// Both callers list the column types as template arguments, so a change to the SELECT list must be
// made there too.
Stmt getServersForUser = stmts.add(
    {"getServersForUser", F::QueryRows,
     "WITH ss AS ( SELECT server_id, count(*) AS count FROM server_shares GROUP BY server_id ) SELECT "
     "s.name, s.last_report, s.problems, coalesce(ss.count, 0) FROM servers s LEFT JOIN ss ON ss.server_id "
     "= s.id WHERE s.user_id = $1 ORDER BY s.name ASC, s.last_report DESC",
     L::Pairs, {{"userID"}}});
Stmt getSharedServersForUser = stmts.add(
    {"getSharedServersForUser", F::QueryRows,
     "SELECT s.name, ss.id, s.last_report, s.problems FROM server_shares ss JOIN servers s ON ss.server_id "
     "= s.id WHERE ss.receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1") " ORDER BY s.name ASC, "
     "s.last_report DESC",
     L::Pairs, {{"userID"}}});
Stmt getLastReport = stmts.add(
    {"getLastReport", F::QueryRow,
     "SELECT report, problems FROM servers WHERE id=" VANTREL_SQL_SERVER_ID_FOR_SLUG("$1", "$2"), L::Pairs,
     {{"userID"}, {"serverSlug"}}});
// Arguments bind by number, not by place in the text: from is $5 and to is $6, both bounds
// inclusive. The unique key on server, qualifier and metric keeps the inner SELECT to one series
// at most. If there is none it yields NULL, and the result is empty rather than an error.
Stmt queryTimeseries = stmts.add(
    {"queryTimeseries", F::QueryRows,
     "SELECT EXTRACT(EPOCH FROM at)::bigint, value FROM timeseries WHERE at >= to_timestamp($5) AND at <= "
     "to_timestamp($6) AND series_id=( SELECT id FROM series WHERE qualifier1=$3 AND metric=$4 AND "
     "server_id=" VANTREL_SQL_SERVER_ID_FOR_SLUG("$1", "$2") ") ORDER BY at ASC",
     L::Pairs, {{"userID"}, {"serverName"}, {"qualifier1"}, {"metric"}, {"from"}, {"to"}}});
// The horizon is worked out per series from its owner's retention: 30 becomes '30 day', so samples
// older than 30 days go. A NULL retention makes the horizon NULL, the comparison is then not true,
// and nothing is deleted for that user.
Stmt pruneTimeseries = stmts.add(
    {"pruneTimeseries", F::ExecCount,
     "WITH H AS ( SELECT series.id AS seriesid, now()-(users.retention::text || ' day')::interval AS "
     "horizon FROM series JOIN servers ON series.server_id = servers.id JOIN users ON servers.user_id = "
     "users.id ) DELETE FROM timeseries USING H WHERE series_id = H.seriesid AND at < H.horizon",
     L::None, {}});
// Matches on owner and name, so a share id does not work here. The database cascades the delete to
// server_shares, while series rows stay behind with a NULL server_id.
Stmt deleteServer = stmts.add(
    {"deleteServer", F::ExecOne, "DELETE FROM servers WHERE user_id=$1 AND name=$2", L::Pairs,
     {{"userID"}, {"name"}}});
}  // namespace stmt

const StatementGroup& serverStatements() { return stmts; }

namespace {

// A server that has not reported yet has a NULL last_report, which is passed on as kZeroTimeUnix.
int64_t unixOrZero(const std::optional<TimePoint>& t) {
  return t ? UnixSeconds(*t) : kZeroTimeUnix;
}

}  // namespace

// The pointer parameter is unnamed because it serves only to pick the overload by type. The
// strings are the JSON keys, so LastReport is written as "last".
const util::json::Record& json_record(const ServerInfo*) {
  using util::json::field;
  static const util::json::Record r{"ServerInfo",
                                    {field<&ServerInfo::Name>("name"), field<&ServerInfo::Slug>("slug"),
                                     field<&ServerInfo::LastReport>("last"),
                                     field<&ServerInfo::Problems>("problems"),
                                     field<&ServerInfo::Shares>("shares")}};
  return r;
}

const util::json::Record& json_record(const SharedServerInfo*) {
  using util::json::field;
  static const util::json::Record r{
      "SharedServerInfo", {field<&SharedServerInfo::Name>("name"), field<&SharedServerInfo::Slug>("slug")}};
  return r;
}

// Returns the user's own servers first and the ones shared with them second. Both are read in one
// View call, and an error in either query discards both lists.
util::Result<std::pair<std::vector<ServerInfo>, std::vector<ServerInfo>>> ServerDB::GetServersForUser(
    int64_t userID) {
  std::vector<ServerInfo> own, shared;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    if (util::Error e = dql.queryRows<std::string, std::optional<TimePoint>, int64_t, int64_t>(
            tx, stmt::getServersForUser, {userID},
            [&](std::string name, std::optional<TimePoint> last, int64_t problems, int64_t shares) {
              // An owned server uses its name as its slug, hence the same value twice.
              own.push_back({name, name, unixOrZero(last), problems, shares});
              return true;
            }); !e.ok()) {
      return e;
    }
    return dql.queryRows<std::string, std::string, std::optional<TimePoint>, int64_t>(
        tx, stmt::getSharedServersForUser, {userID},
        [&](std::string name, std::string shareID, std::optional<TimePoint> last, int64_t problems) {
          // A shared server is addressed by the id of its share row, as another owner's server may
          // have the same name. The share count is not queried for these and is set to 0.
          shared.push_back({std::move(name), std::move(shareID), unixOrZero(last), problems, 0});
          return true;
        });
  });
  if (!err.ok()) return err;
  return std::make_pair(std::move(own), std::move(shared));
}

util::Result<int64_t> ServerDB::GetServerCount(int64_t userID) {
  return inTx<int64_t>(*dal_, false, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, stmt::getServerCountForUser, {userID});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
}

// Gathers in one View call what the server pages need: the report and problem count for the slug,
// both server lists and the account type. The first failing query ends the call.
util::Result<ServerAndUserInfo> ServerDB::GetServerAndUserInfo(int64_t userID, const std::string& slug) {
  ServerAndUserInfo info;
  std::string text;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto last = dql.queryRow<std::optional<std::string>, int64_t>(tx, stmt::getLastReport, {userID, slug});
    if (!last) return last.error();
    // The report column is NULL until one is stored. That becomes an empty string, which skips
    // decoding below.
    text = std::get<0>(*last).value_or("");
    info.Problems = std::get<1>(*last);
    if (util::Error e = dql.queryRows<std::string, std::optional<TimePoint>, int64_t, int64_t>(
            tx, stmt::getServersForUser, {userID},
            [&](std::string name, std::optional<TimePoint>, int64_t, int64_t) {
              info.Servers.push_back(std::move(name));
              return true;
            }); !e.ok()) {
      return e;
    }
    if (util::Error e = dql.queryRows<std::string, std::string, std::optional<TimePoint>, int64_t>(
            tx, stmt::getSharedServersForUser, {userID},
            [&](std::string name, std::string shareID, std::optional<TimePoint>, int64_t) {
              info.SharedServers.push_back({std::move(name), std::move(shareID)});
              return true;
            }); !e.ok()) {
      return e;
    }
    auto type = dql.queryRow<int64_t>(tx, stmt::userGetAccountType, {userID});
    if (!type) return type.error();
    info.AccountType = std::get<0>(*type);
    return {};
  });
  if (!err.ok()) return err;

  // Allocated even when there is no report, so a successful result has a non-null Report, possibly
  // an empty model. Decoding happens after View returns, so parsing does not prolong the
  // transaction, and a report that cannot be decoded fails the whole call.
  info.Report = std::make_shared<statora::Model>();
  if (!text.empty()) {
    if (util::Error e = statora::Decode(text, *info.Report); !e.ok()) {
      VLOG("GetLastReport: json unmarshal failed: {}", e);
      return e;
    }
  }
  return info;
}

util::Result<std::vector<util::json::Number>> ServerDB::QueryTimeseries(int64_t userID, const std::string& slug,
                                                                      const std::string& qualifier, int metric,
                                                                      int64_t from, int64_t to) {
  // The result is one flat list of alternating time and value: samples (100, 1.5) and (160, 2)
  // give 100, 1.5, 160, 2. Its length is therefore even, and the times ascend.
  std::vector<util::json::Number> out;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    return dql.queryRows<int64_t, double>(tx, stmt::queryTimeseries, {userID, slug, qualifier, metric, from, to},
                                          [&](int64_t at, double value) {
                                            out.emplace_back(at);
                                            out.emplace_back(value);
                                            return true;
                                          });
  });
  if (!err.ok()) return err;
  return out;
}

util::Result<int64_t> ServerDB::PruneTimeseries() {
  return inTx<int64_t>(*dal_, true,
                       [&](Tx& tx) { return dql_->execRowsAffected(tx, stmt::pruneTimeseries, {}); });
}

util::Error ServerDB::DeleteServer(int64_t userID, const std::string& name) {
  util::Error err = dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::deleteServer, {userID, name}); });
  // Owner and name are unique together, so the delete can hit one row at most, and an unexpected
  // count here means none matched. Callers get ErrNoRows for that case and other errors unchanged.
  if (err.is(ErrUnexpectedRowCount)) {
    VLOG("DeleteServer: no servers found with userID=[{}] server=[{}]", userID, name);
    return util::Error(ErrNoRows);
  }
  return err;
}

}  // namespace db
