// Reports, servers and time series: the records of the server lists and
// server pages and their part of MainDB.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/storage.h"
#include "statora/model.h"
#include "util/admission.h"
#include "util/config.h"
#include "util/json/binding.h"

namespace db {

// One server in a list; embedded in the server pages as JSON.
struct ServerInfo {
  std::string Name;
  std::string Slug;        // the name of an own server, the share identifier of a shared one
  int64_t LastReport = 0;  // Unix seconds; the zero time's when none was stored
  int64_t Problems = 0;
  int64_t Shares = 0;  // shares of an own server; 0 for a shared one
  bool operator==(const ServerInfo&) const = default;
};

struct SharedServerInfo {
  std::string Name;
  std::string Slug;  // the share identifier
  bool operator==(const SharedServerInfo&) const = default;
};

struct ServerAndUserInfo {
  std::shared_ptr<statora::Model> Report;  // the latest report; empty when none is stored
  std::vector<std::string> Servers;        // the user's own servers
  std::vector<SharedServerInfo> SharedServers;
  int64_t Problems = 0;
  int64_t AccountType = 0;  // api::account::Type
};

// Unix seconds of the zero time, shown for a server without a report time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

const util::json::Record& json_record(const ServerInfo*);
const util::json::Record& json_record(const SharedServerInfo*);

// The reports, servers and time series.
class ServerDB : public virtual StorageCore {
 public:
  // Stores a report for the account of the API key under the server name,
  // creating the server on its first report, and writes the report's
  // time-series samples; gives the server's previous report (JSON, empty
  // for a new server). A report at the time of the last stored one is not
  // stored again. ErrNoRows when no account has the key.
  util::Result<std::string> InsertReport(const std::string& apikey, const std::string& server,
                                         std::shared_ptr<const statora::Model> report);
  // The user's own servers and the servers shared with the user (only once
  // the user's address is verified).
  util::Result<std::pair<std::vector<ServerInfo>, std::vector<ServerInfo>>> GetServersForUser(int64_t userID);
  util::Result<int64_t> GetServerCount(int64_t userID);
  // The latest report of a server named by slug (own name or share
  // identifier) with the user's server lists; ErrNoRows for an unknown slug.
  util::Result<ServerAndUserInfo> GetServerAndUserInfo(int64_t userID, const std::string& slug);
  // One series between two Unix times, bounds included: time, value, time,
  // value, ... in time order.
  util::Result<std::vector<util::json::Number>> QueryTimeseries(int64_t userID, const std::string& slug,
                                                                const std::string& qualifier, int metric,
                                                                int64_t from, int64_t to);
  // Deletes samples older than the retention of their server's owner.
  util::Result<int64_t> PruneTimeseries();
  // Deletes an own server with its shares; ErrNoRows when the user has none
  // of that name.
  util::Error DeleteServer(int64_t userID, const std::string& name);

  // At most n transactions of InsertReport at once; the others wait in the
  // order they came. Set once at start-up, before any report.
  void SetReportTransactions(size_t n) { reportAdmission_ = std::make_unique<util::Admission>(n); }

 private:
  std::unique_ptr<util::Admission> reportAdmission_ =
      std::make_unique<util::Admission>(util::kDefaultReportTransactions);
};

namespace stmt {
extern Stmt getServerID;                 // also run by sharing
extern Stmt serverGetJustTheLastReport;  // also run by the analyses
}  // namespace stmt

}  // namespace db
