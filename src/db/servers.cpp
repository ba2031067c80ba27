// Server lists, the server pages' common data, time-series queries and
// server deletion.
#include "db/servers.h"

#include "db/maindb.h"
#include "util/log.h"

namespace db {

namespace {

int64_t unixOrZero(const std::optional<TimePoint>& t) {
  return t ? UnixSeconds(*t) : kZeroTimeUnix;
}

}  // namespace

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

util::Result<std::pair<std::vector<ServerInfo>, std::vector<ServerInfo>>> MainDB::GetServersForUser(
    int64_t userID) {
  std::vector<ServerInfo> own, shared;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    if (util::Error e = dql.queryRows<std::string, std::optional<TimePoint>, int64_t, int64_t>(
            tx, Stmt::getServersForUser, {userID},
            [&](std::string name, std::optional<TimePoint> last, int64_t problems, int64_t shares) {
              own.push_back({name, name, unixOrZero(last), problems, shares});
              return true;
            })) {
      return e;
    }
    return dql.queryRows<std::string, std::string, std::optional<TimePoint>, int64_t>(
        tx, Stmt::getSharedServersForUser, {userID},
        [&](std::string name, std::string shareID, std::optional<TimePoint> last, int64_t problems) {
          shared.push_back({std::move(name), std::move(shareID), unixOrZero(last), problems, 0});
          return true;
        });
  });
  if (err) return err;
  return std::make_pair(std::move(own), std::move(shared));
}

util::Result<int64_t> MainDB::GetServerCount(int64_t userID) {
  return inTx<int64_t>(*dal_, false, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, Stmt::getServerCountForUser, {userID});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
}

util::Result<ServerAndUserInfo> MainDB::GetServerAndUserInfo(int64_t userID, const std::string& slug) {
  ServerAndUserInfo info;
  std::string text;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto last = dql.queryRow<std::optional<std::string>, int64_t>(tx, Stmt::getLastReport, {userID, slug});
    if (!last) return last.error();
    text = std::get<0>(*last).value_or("");
    info.Problems = std::get<1>(*last);
    if (util::Error e = dql.queryRows<std::string, std::optional<TimePoint>, int64_t, int64_t>(
            tx, Stmt::getServersForUser, {userID},
            [&](std::string name, std::optional<TimePoint>, int64_t, int64_t) {
              info.Servers.push_back(std::move(name));
              return true;
            })) {
      return e;
    }
    if (util::Error e = dql.queryRows<std::string, std::string, std::optional<TimePoint>, int64_t>(
            tx, Stmt::getSharedServersForUser, {userID},
            [&](std::string name, std::string shareID, std::optional<TimePoint>, int64_t) {
              info.SharedServers.push_back({std::move(name), std::move(shareID)});
              return true;
            })) {
      return e;
    }
    auto type = dql.queryRow<int64_t>(tx, Stmt::userGetAccountType, {userID});
    if (!type) return type.error();
    info.AccountType = std::get<0>(*type);
    return {};
  });
  if (err) return err;

  info.Report = std::make_shared<statora::Model>();
  if (!text.empty()) {
    if (util::Error e = statora::Decode(text, *info.Report)) {
      VLOG("GetLastReport: json unmarshal failed: {}", e);
      return e;
    }
  }
  return info;
}

util::Result<std::vector<util::json::Number>> MainDB::QueryTimeseries(int64_t userID, const std::string& slug,
                                                                      const std::string& qualifier, int metric,
                                                                      int64_t from, int64_t to) {
  std::vector<util::json::Number> out;
  const MainDQL& dql = *dql_;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    return dql.queryRows<int64_t, double>(tx, Stmt::queryTimeseries, {userID, slug, qualifier, metric, from, to},
                                          [&](int64_t at, double value) {
                                            out.emplace_back(at);
                                            out.emplace_back(value);
                                            return true;
                                          });
  });
  if (err) return err;
  return out;
}

util::Result<int64_t> MainDB::PruneTimeseries() {
  return inTx<int64_t>(*dal_, true,
                       [&](Tx& tx) { return dql_->execRowsAffected(tx, Stmt::pruneTimeseries, {}); });
}

util::Error MainDB::DeleteServer(int64_t userID, const std::string& name) {
  const MainDQL& dql = *dql_;
  return dal_->Update([&](Tx& tx) -> util::Error {
    auto n = dql.execRowsAffected(tx, Stmt::deleteServer, {userID, name});
    if (!n) return n.error();
    if (*n == 0) {
      VLOG("DeleteServer: no servers found with userID=[{}] server=[{}]", userID, name);
      return util::Error(ErrNoRows);
    }
    if (*n > 1) {
      VLOG("DeleteServer: unexpected row count {} for userID=[{}] server=[{}]", *n, userID, name);
      return util::Error("unexpected row count");
    }
    return {};
  });
}

}  // namespace db
