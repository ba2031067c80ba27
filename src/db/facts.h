// Account-statistics facts: per user who gets the weekly mail, counts of
// databases, tables, indexes and schemas, and per server and database the
// figures the mail's sentences are made of, over a window of whole days:
// their part of MainDB and its records. The records are plain values, safe
// to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/analyses.h"
#include "db/pq.h"
#include "db/storage.h"
#include "statora/model.h"
#include "util/result.h"

namespace db {

// One collected database of a server.
struct MondayMailDBInfo {
  int64_t DeadlocksDelta = 0;  // deadlock counter at the window's end minus its start; 0 without both samples
  int64_t SizeDelta = 0;       // size in bytes at the end minus the start; 0 without both samples
  int64_t DisabledTriggerCount = 0;
  int64_t ZeroScanIndexes = 0;
  std::string BiggestIndexName;  // "schema.index"; empty when none is above 0 bytes
  int64_t BiggestIndexSize = 0;
  std::string BiggestTableName;  // "schema.table"; empty when none is above 0 bytes
  int64_t BiggestTableSize = 0;
};

// One server of a user, with facts from its latest report.
struct MondayMailServerInfo {
  std::vector<std::string> InactiveReplicationSlots;  // in the report's order
  int64_t TableCount = 0;   // tables of collected databases
  int64_t IndexCount = 0;   // indexes of collected databases
  int64_t SchemaCount = 0;  // distinct schema names of those tables
  std::map<std::string, MondayMailDBInfo> DBInfo;  // by database name

  // Filled while the facts are gathered.
  std::optional<statora::Model> report;
  int64_t serverID = 0;
  int64_t seriesID = 0;  // the reference series: metric 1, empty qualifier
  TimePoint firstAt, lastAt;  // the first and last report times of the window
  bool isGood = false;  // both window times and a report were found
};

// One user who gets the weekly mail.
struct MondayMailInfo {
  std::string UserEmail;
  std::string UserName;
  int64_t DBCount = 0;
  int64_t TableCount = 0;
  int64_t IndexCount = 0;
  int64_t SchemaCount = 0;
  std::map<std::string, MondayMailServerInfo> ServerInfo;  // by server name
};

// The facts. Reads only; every step runs read-only transactions of its own,
// so a run holds at most one pooled connection at a time and the steps do
// not share one snapshot.
class FactsDB : public virtual AnalysisDB {
 public:
  // The facts of every user who gets the weekly mail, over the window from
  // local midnight `from` days away to 23:59:59 `to` days away (from < to
  // <= 0, else "bad input"). Servers without a report within the first and
  // the last hour of the window, or whose report cannot be read, are left
  // out; users left without servers are dropped.
  util::Result<std::vector<MondayMailInfo>> GetMondayMailInfo(int from, int to);

  // The users with their recent servers (names and ids only).
  util::Result<std::vector<MondayMailInfo>> getUserServers();
  // A server's latest report; an empty report when it has none.
  util::Result<statora::Model> getLastReportOfServer(int64_t serverID);
  // Fills in the facts of every good server.
  void collectFacts(std::vector<MondayMailInfo>& users);
};

}  // namespace db
