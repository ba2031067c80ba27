// Account-statistics facts for the weekly mail.
#include "db/facts.h"

#include <time.h>

#include <set>

#include "api/codes/metrics.h"
#include "util/log.h"

namespace db {

namespace {
// Must precede the statements below, which register here during static initialisation.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
// Joining on one metric with an empty qualifier picks the series whose times later stand for the
// whole server. The sort by user is needed by getUserServers, which groups adjacent rows.
Stmt getUserServers = stmts.add(
    {"getUserServers", F::QueryRows,
     "SELECT users.id, users.name, users.email, servers.id, servers.name, series.id FROM   users JOIN "
     "servers ON users.id = servers.user_id JOIN series on servers.id = series.server_id WHERE  "
     "users.weekly_update AND servers.last_report > now() - '1 day'::interval AND series.qualifier1 = '' "
     "AND series.metric = 1 AND users.account_type = 1 ORDER  BY users.id ASC, servers.id ASC",
     L::None, {}});
Stmt getLastReportOfServer = stmts.add(
    {"getLastReportOfServer", F::QueryRow, "SELECT report FROM servers WHERE id=$1", L::Pairs,
     {{"serverID"}}});
}  // namespace stmt

const StatementGroup& factStatements() { return stmts; }

namespace {

// Today's date moved by `days` calendar days, at h:m:s local time.
TimePoint localDay(int days, int h, int m, int s) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // The day may leave the month's range, as mktime normalises it: on 1 March, -1 gives day 0, the
  // last day of February.
  tm.tm_mday += days;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value makes mktime work out whether daylight saving time applies on the target day,
  // which may differ from today.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// The facts of one good server from its report.
void reportFacts(MondayMailServerInfo& s) {
  // Needs s.report to be set, which GetMondayMailInfo does before it marks a server good.
  const statora::Model& r = *s.report;
  const std::set<std::string> collected(r.Metadata.CollectedDBs.begin(), r.Metadata.CollectedDBs.end());
  for (const auto& slot : r.ReplicationSlots)
    if (!slot.Active) s.InactiveReplicationSlots.push_back(slot.SlotName);
  std::set<std::string> schemas;
  for (const auto& t : r.Tables) {
    // Totals cover just the databases listed as collected, matching the per-database entries built
    // below.
    if (!collected.count(t.DBName)) continue;
    s.TableCount++;
    schemas.insert(t.SchemaName);
  }
  for (const auto& i : r.Indexes)
    if (collected.count(i.DBName)) s.IndexCount++;
  s.SchemaCount = int64_t(schemas.size());
  for (const auto& name : r.Metadata.CollectedDBs) {
    MondayMailDBInfo d;
    for (const auto& t : r.DisabledTriggers)
      if (t.DBName == name) d.DisabledTriggerCount++;
    for (const auto& i : r.Indexes) {
      if (i.DBName != name) continue;
      if (i.IdxScan == 0) d.ZeroScanIndexes++;
      // The strict comparison keeps the first of several indexes of equal size; the table loop
      // below does the same.
      if (i.Size > d.BiggestIndexSize) {
        d.BiggestIndexSize = i.Size;
        d.BiggestIndexName = i.SchemaName + "." + i.Name;
      }
    }
    for (const auto& t : r.Tables) {
      if (t.DBName != name || t.Size <= d.BiggestTableSize) continue;
      d.BiggestTableSize = t.Size;
      d.BiggestTableName = t.SchemaName + "." + t.Name;
    }
    // Stored even when no table or index matched, since collectFacts takes the databases to query,
    // and their number, from this map.
    s.DBInfo[name] = std::move(d);
  }
}

}  // namespace

util::Result<std::vector<MondayMailInfo>> FactsDB::getUserServers() {
  std::vector<MondayMailInfo> out;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    int64_t lastUser = 0;
    return dql_->queryRows<int64_t, std::string, std::string, int64_t, std::string, int64_t>(
        tx, stmt::getUserServers, {},
        [&](int64_t userID, std::string name, std::string email, int64_t serverID, std::string server,
            int64_t seriesID) {
          // The empty check makes the first row open a user whatever its id is; after that a
          // change of id does. Rows for users 4, 4, 9 give two entries.
          if (out.empty() || userID != lastUser) {
            out.emplace_back();
            out.back().UserEmail = std::move(email);
            out.back().UserName = std::move(name);
            lastUser = userID;
          }
          auto& servers = out.back().ServerInfo;
          // Servers are keyed by name within a user, and the first row for a name wins, which by
          // the query's order has the lowest server id.
          if (!servers.count(server)) {
            MondayMailServerInfo s;
            s.serverID = serverID;
            s.seriesID = seriesID;
            servers.emplace(std::move(server), std::move(s));
          }
          return true;
        });
  });
  if (!err.ok()) return err;
  return out;
}

util::Result<statora::Model> FactsDB::getLastReportOfServer(int64_t serverID) {
  // The column can be NULL. A NULL or empty report gives a default Model and no error, whereas
  // text that cannot be decoded is an error.
  std::optional<std::string> text;
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto row = dql_->queryRow<std::optional<std::string>>(tx, stmt::getLastReportOfServer, {serverID});
    if (!row) return row.error();
    text = std::move(std::get<0>(*row));
    return {};
  });
  if (!err.ok()) return err;
  statora::Model report;
  if (text && !text->empty()) {
    if (util::Error e = statora::Decode(*text, report); !e.ok()) {
      VLOG("getLastReportOfServer: json: {}", e);
      return e;
    }
  }
  return report;
}

void FactsDB::collectFacts(std::vector<MondayMailInfo>& users) {
  for (auto& u : users) {
    for (auto& [name, s] : u.ServerInfo) {
      if (!s.isGood) continue;
      reportFacts(s);
      for (auto& [dbName, d] : s.DBInfo) {
        // The database name is the series qualifier. A missing series or sample leaves the delta
        // at its initial value and does not stop the other facts. Values 3 and 10 at the two times
        // give a delta of 7.
        if (auto v = getMetricValuesAt(s.firstAt, s.lastAt, s.serverID, dbName, api::metric::DBDeadlocks); v.ok())
          d.DeadlocksDelta = int64_t(v->second - v->first);
        if (auto v = getMetricValuesAt(s.firstAt, s.lastAt, s.serverID, dbName, api::metric::DBSize); v.ok())
          d.SizeDelta = int64_t(v->second - v->first);
      }
    }
  }
  // Runs after the first pass because the sums need the counts reportFacts filled in.
  for (auto& u : users) {
    for (const auto& [name, s] : u.ServerInfo) {
      if (!s.isGood) continue;
      u.DBCount += int64_t(s.DBInfo.size());
      u.TableCount += s.TableCount;
      u.IndexCount += s.IndexCount;
      u.SchemaCount += s.SchemaCount;
    }
  }
}

util::Result<std::vector<MondayMailInfo>> FactsDB::GetMondayMailInfo(int from, int to) {
  // Both are day offsets from today: -7 and -1 span midnight seven days ago to the last second of
  // yesterday.
  if (!(from <= 0 && to <= 0 && from < to)) return util::Error("bad input");
  const TimePoint start = localDay(from, 0, 0, 0), end = localDay(to, 23, 59, 59);

  auto users = getUserServers();
  if (!users.ok()) return users.error();

  for (auto& u : *users) {
    for (auto& [name, s] : u.ServerInfo) {
      // Given the one-hour windows of getTimestamps, a server needs a report in the first hour and
      // in the last hour of the span. A failure here or in reading the report skips that server
      // alone.
      auto ts = getTimestamps(s.seriesID, start, end);
      if (!ts.ok()) continue;
      auto report = getLastReportOfServer(s.serverID);
      if (!report.ok()) continue;
      s.firstAt = ts->first;
      s.lastAt = ts->second;
      s.report = std::move(*report);
      // Set last, so a good server has both times and its report, as collectFacts relies on.
      s.isGood = true;
    }
  }

  collectFacts(*users);

  std::vector<MondayMailInfo> out;
  for (auto& u : *users) {
    // Servers that were skipped are dropped, and users left without any server are omitted from
    // the result; the others keep their order.
    std::erase_if(u.ServerInfo, [](const auto& kv) { return !kv.second.isGood; });
    if (!u.ServerInfo.empty()) out.push_back(std::move(u));
  }
  return out;
}

}  // namespace db
