// Lock waiters of a report and the lock-information files that keep them:
// one gzip-compressed JSON file per server and stored report with at least
// one waiter, under var/lib/vantrel/lockinfo/<server id>/<report time>.
// The functions are pure or touch only their own file; safe across threads.
// LockInfoDB is their part of MainDB.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/storage.h"
#include "statora/model.h"
#include "util/result.h"

namespace db {

// A process that holds what a waiter waits for. JSON: an array of 7
// elements in field order.
struct LockBlocker {
  int64_t PID = 0;
  std::string RoleName;
  std::string ApplicationName;
  std::string ClientAddr;
  std::string Lock;      // the waited-for lock: "locktype, mode"
  std::string Relation;  // "db/schema.table", "db/schema.table#index" or empty
  std::string Query;
  bool operator==(const LockBlocker&) const = default;
};

// A process waiting for a lock, with its blockers. JSON: an array of 7
// elements in field order, the last the array of blockers.
struct LockWaiter {
  int64_t PID = 0;
  std::string RoleName;
  std::string ApplicationName;
  std::string ClientAddr;
  int64_t StateChange = 0;  // Unix seconds
  std::string Query;
  std::vector<LockBlocker> Blockers;
  bool operator==(const LockWaiter&) const = default;
};

// Waiters by the database of the waiting lock, each list in lock order.
using BlockerInfo = std::map<std::string, std::vector<LockWaiter>>;

// Where the files live, relative to the daemon's working directory.
inline constexpr std::string_view kLockInfoDir = "var/lib/vantrel/lockinfo";

// The waiters of a report that have at least one blocker among its backends.
BlockerInfo GetBlockers(const statora::Model& report);
// The first backend with that process id, or nullptr.
const statora::Backend* getBE(const statora::Model& report, int64_t pid);
// "db/schema.table" of the first table of database db with that object id,
// else "db/schema.table#index" of the first such index, else empty.
std::string getRelationInfo(const statora::Model& report, std::string_view db, int64_t oid);

// The JSON text of a table: an object with one member per database.
std::string EncodeBlockerInfo(const BlockerInfo& info);
util::Result<BlockerInfo> DecodeBlockerInfo(std::string_view json);

// dir/<serverID>/<at>.
std::string lockInfoPath(std::string_view dir, int64_t serverID, int64_t at);

// Writes the table of a report stored for a server into its file under dir,
// when it has waiters. The file is replaced whole (written aside, then
// renamed), so readers see the old file or the new one. Failures are logged.
void storeLockInfo(const statora::Model* report, int64_t serverID, std::string_view dir = kLockInfoDir);

// Reads the table of the report of a server at a time from dir: an empty
// table when there is no file; errors for unreadable or corrupt files.
util::Result<BlockerInfo> readLockInfo(std::string_view dir, int64_t serverID, int64_t at);

// Lock information of stored reports.
class LockInfoDB : public virtual StorageCore {
 public:
  // The stored report of the server (slug: own name or a share for the
  // user's verified address) closest to the time (Unix seconds) within 5
  // minutes either side, and its lock waiters (empty when no file was
  // written); ErrNoRows when there is no such server or report.
  util::Result<std::pair<int64_t, BlockerInfo>> GetLockInfo(int64_t userID, const std::string& slug, int64_t at);
  // Where the lock-information files go (default kLockInfoDir); set before use.
  void SetLockInfoDir(std::string dir) { lockInfoDir_ = std::move(dir); }
};

}  // namespace db
