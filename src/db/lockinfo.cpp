/*
 * Extracts who waits for whom from a report's locks, keeps that table in a compressed file, and
 * finds it again for a user's query. On the way in, storeLockInfo builds the table with
 * GetBlockers, encodes it to JSON, compresses it and renames it into place. On the way out,
 * GetLockInfo resolves server and report time in the database, and readLockInfo then reverses the
 * steps. Encoder and decoder agree only by element position, so their field orders must change
 * together. Both directions build the file name with lockInfoPath from the same directory setting.
 */
#include "db/lockinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "db/maindb.h"
#include "util/files.h"
#include "util/json/value.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/web/json.h"
#include "util/web/middleware.h"

namespace db {

namespace {
// Declared ahead of the handles: within one source, statics are initialized in order, and add()
// needs a constructed group.
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
// Column 2 is the distance in seconds, and sorting by it picks the nearest report: asked for 1000
// with reports at 940 and 1030, the distances are 60 and 30, so 1030 is returned. Without a
// reference series the subquery is null, nothing matches, and the caller gets ErrNoRows.
Stmt timeseriesGetClosest = stmts.add(
    {"timeseriesGetClosest", F::QueryRow,
     "SELECT extract(epoch from at)::bigint, abs(extract(epoch from at)-$2) FROM timeseries WHERE "
     "series_id=( SELECT id FROM series WHERE server_id=$1 AND qualifier1='' AND metric=1 ) AND at BETWEEN "
     "(to_timestamp($2-5*60) at time zone 'utc')::timestamp AND (to_timestamp($2+5*60) at time zone "
     "'utc')::timestamp ORDER BY 2 LIMIT 1",
     L::Pairs, {{"serverID"}, {"at"}}});
}  // namespace stmt

const StatementGroup& lockInfoStatements() { return stmts; }

// The pointer leads into the report, so it is valid only while the report lives and its backend
// list is unchanged.
const statora::Backend* getBE(const statora::Model& report, int64_t pid) {
  for (const statora::Backend& b : report.Backends)
    if (b.PID == pid) return &b;
  return nullptr;
}

std::string getRelationInfo(const statora::Model& report, std::string_view db, int64_t oid) {
  // Object ids repeat between databases: only the lock's own database counts.
  for (const statora::Table& t : report.Tables)
    if (t.OID == oid && t.DBName == db) return fmt::format("{}/{}.{}", t.DBName, t.SchemaName, t.Name);
  for (const statora::Index& x : report.Indexes)
    if (x.OID == oid && x.DBName == db)
      return fmt::format("{}/{}.{}#{}", x.DBName, x.SchemaName, x.TableName, x.Name);
  return "";
}

// Works per ungranted lock, not per process: a process with two such locks gives two entries. A
// lock is skipped when its own process is not among the backends or no blocking process ids are
// recorded for it.
BlockerInfo GetBlockers(const statora::Model& report) {
  BlockerInfo out;
  for (const statora::Lock& l : report.Locks) {
    if (l.Granted) continue;
    const statora::Backend* waiter = getBE(report, l.PID);
    if (!waiter) continue;
    auto pids = report.BlockingPIDs.find(l.PID);
    if (pids == report.BlockingPIDs.end() || pids->second.empty()) continue;
    LockWaiter w{waiter->PID,        waiter->RoleName, waiter->ApplicationName, waiter->ClientAddr,
                 waiter->StateChange, waiter->Query,    {}};
    for (int64_t pid : pids->second) {
      const statora::Backend* b = getBE(report, pid);
      if (!b) continue;
      // Lock type, mode and relation come from the waiter's lock l, so all blockers of one entry
      // carry the same text; they do not tell which lock the blocker itself holds.
      w.Blockers.push_back({pid, b->RoleName, b->ApplicationName, b->ClientAddr, l.LockType + ", " + l.Mode,
                            getRelationInfo(report, l.DBName, l.RelationOID), b->Query});
    }
    // out[...] creates the database's list on first use, so it is reached only with a waiter to
    // add. That keeps databases without waiters out of the table and lets storeLockInfo test for
    // empty().
    if (!w.Blockers.empty()) out[l.DBName].push_back(std::move(w));
  }
  return out;
}

std::string EncodeBlockerInfo(const BlockerInfo& info) {
  util::json::Writer w;
  w.begin_object();
  for (const auto& [db, waiters] : info) {
    w.key(db).begin_array();
    for (const LockWaiter& x : waiters) {
      w.begin_array()
          .value(x.PID)
          .value(x.RoleName)
          .value(x.ApplicationName)
          .value(x.ClientAddr)
          .value(x.StateChange)
          .value(x.Query)
          .begin_array();
      for (const LockBlocker& b : x.Blockers) {
        w.begin_array()
            .value(b.PID)
            .value(b.RoleName)
            .value(b.ApplicationName)
            .value(b.ClientAddr)
            .value(b.Lock)
            .value(b.Relation)
            .value(b.Query)
            .end_array();
      }
      // Closes the blocker list first, then the waiter's own array around it.
      w.end_array().end_array();
    }
    w.end_array();
  }
  w.end_object();
  return w.take();
}

namespace {

using util::json::Value;

// The 7 elements of a waiter or blocker array, checked for their types:
// N a number, S a text, A an array.
util::Error checkShape(const Value& v, std::string_view shape, std::string_view what) {
  if (v.type != Value::Type::Array || v.items.size() != shape.size())
    return util::errorf("json: a {} is not an array of {} elements", what, shape.size());
  for (size_t i = 0; i < shape.size(); i++) {
    // Any letter other than N and S asks for an array. With "NSSSNSA", element 4 must be a number
    // and element 6 an array.
    Value::Type want = shape[i] == 'N' ? Value::Type::Number : shape[i] == 'S' ? Value::Type::String : Value::Type::Array;
    if (v.items[i].type != want) return util::errorf("json: element {} of a {} has the wrong type", i, what);
  }
  return {};
}

}  // namespace

util::Result<BlockerInfo> DecodeBlockerInfo(std::string_view json) {
  auto doc = util::json::Parse(json);
  if (!doc) return doc.error();
  if (doc->type != Value::Type::Object) return util::Error("json: the lock information is not an object");
  BlockerInfo out;
  for (const auto& [db, list] : doc->members) {
    if (list.type != Value::Type::Array) return util::errorf("json: the waiters of {:?} are not an array", db);
    // Taken before the loop, so a database whose list is empty still gets its entry.
    auto& waiters = out[db];
    for (const Value& wv : list.items) {
      // Must come before the indexing below: it guarantees seven elements of the expected types,
      // so f[0] to f[6] exist. One bad element rejects the whole text, not just its waiter.
      if (util::Error e = checkShape(wv, "NSSSNSA", "waiter"); !e.ok()) return e;
      const auto& f = wv.items;
      LockWaiter w{static_cast<int64_t>(f[0].number), f[1].text, f[2].text, f[3].text,
                   static_cast<int64_t>(f[4].number), f[5].text, {}};
      for (const Value& bv : f[6].items) {
        if (util::Error e = checkShape(bv, "NSSSSSS", "blocker"); !e.ok()) return e;
        const auto& g = bv.items;
        w.Blockers.push_back({static_cast<int64_t>(g[0].number), g[1].text, g[2].text, g[3].text, g[4].text,
                              g[5].text, g[6].text});
      }
      waiters.push_back(std::move(w));
    }
  }
  return out;
}

std::string lockInfoPath(std::string_view dir, int64_t serverID, int64_t at) {
  return fmt::format("{}/{}/{}", dir, serverID, at);
}

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Writes all of data to fd.
bool writeAll(int fd, std::string_view data) {
  // write may accept only part of the data, so the part taken is cut off and the rest is tried
  // again. An interrupted call wrote nothing and is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes dir and its missing parents with mode 0770 (before the umask).
bool makeDirs(const std::string& dir, int& err) {
  std::string path;
  size_t pos = 0;
  // Creates one prefix per turn, parents first: "a/b/c" gives "a", "a/b" and, once no slash is
  // left, "a/b/c". The search starts at pos + 1, so the leading slash of an absolute path never
  // yields an empty name.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0770) == 0) continue;
    // Saved at once because the stat below may overwrite errno. EEXIST is no failure in itself, so
    // two writers may create the same directory at the same time.
    err = errno;
    struct stat st;
    if (err != EEXIST) return false;
    // Only an existing directory will do.
    if (::stat(path.c_str(), &st) != 0) {
      err = errno;
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      err = ENOTDIR;
      return false;
    }
  }
  return true;
}

}  // namespace

void storeLockInfo(const statora::Model* report, int64_t serverID, std::string_view dir) {
  if (!report || serverID <= 0) return;
  BlockerInfo info = GetBlockers(*report);
  // No file is written without waiters; readLockInfo takes a missing file as an empty table.
  if (info.empty()) return;
  const std::string json = EncodeBlockerInfo(info);

  const std::string serverDir = fmt::format("{}/{}", dir, serverID);
  int err = 0;
  if (!makeDirs(serverDir, err)) {
    VLOG("failed to create lock info dir {}: {}", serverDir, errnoText(err));
    return;
  }
  const std::string path = lockInfoPath(dir, serverID, report->Metadata.At);
  // Written aside and renamed over the final name: a reader never sees a
  // part, and of two writers of one path the last rename wins whole.
  static std::atomic<uint64_t> seq{0};
  // The process id separates processes and the counter separates threads, so concurrent writers do
  // not share a temporary file. It lies beside the final file because rename cannot cross
  // filesystems.
  const std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), seq.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    VLOG("failed to create lock info file {}: {}", path, errnoText(errno));
    return;
  }
  // Only for failures while fd is still open; the later steps remove the temporary file
  // themselves.
  auto fail = [&](std::string_view what, const std::string& why) {
    VLOG("{} {}: {}", what, path, why);
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  const std::string gz = util::web::CompressBody(json, true, 1);
  // Even empty input compresses to a gzip header and trailer, so an empty result can only mean
  // failure.
  if (gz.empty()) return fail("failed to flush/close lock info file", "compression failed");
  // errnoText(errno) is evaluated before fail runs, so the close and unlink inside it cannot
  // change the reported reason.
  if (!writeAll(fd, gz)) return fail("failed to write lock info file", errnoText(errno));
  // Flushed before the rename, so that after a crash the final name does not point to data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("failed to flush/close lock info file", errnoText(errno));
  // Does not go through fail, which would close the descriptor a second time; by then another
  // thread may have been given the same number.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    VLOG("failed to flush/close lock info file {}: {}", path, errnoText(e));
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    VLOG("failed to write lock info file {}: {}", path, errnoText(e));
  }
}

util::Result<BlockerInfo> readLockInfo(std::string_view dir, int64_t serverID, int64_t at) {
  const std::string path = lockInfoPath(dir, serverID, at);
  struct stat st;
  // Only ENOENT counts as an empty table. Other stat errors, such as a denied directory, go on to
  // ReadFile, which reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return BlockerInfo{};  // nothing waited
  auto data = util::ReadFile(path);
  if (!data) {
    VLOG("failed to read lock info file {}: {}", path, data.error());
    return data.error();
  }
  std::string json, why;
  if (util::web::gunzip(*data, json, why) != util::web::Inflate::Ok) {
    util::Error e(why);
    VLOG("gzip reader failed for {}: {}", path, e);
    return e;
  }
  auto info = DecodeBlockerInfo(json);
  if (!info) {
    VLOG("json decode failed for {}: {}", path, info.error());
    return info.error();
  }
  return info;
}

// The task owns all it needs: a share of the report, the id and a copy of the directory. It may
// therefore run after this call has returned. Without a runner it runs here, and the caller waits
// for the file to be written.
void StorageCore::startLockInfoTask(std::shared_ptr<const statora::Model> report, int64_t serverID) {
  auto task = [report = std::move(report), serverID, dir = lockInfoDir_] {
    storeLockInfo(report.get(), serverID, dir);
  };
  if (runTask_)
    runTask_(std::move(task));
  else
    task();
}

util::Result<std::pair<int64_t, BlockerInfo>> LockInfoDB::GetLockInfo(int64_t userID, const std::string& slug,
                                                                  int64_t at) {
  int64_t serverID = 0, reportAt = 0;
  const MainDQL& dql = *dql_;
  // Both lookups share one transaction, and the first error ends it. The file is read only after
  // View returns, so disk access does not prolong the transaction.
  util::Error err = dal_->View([&](Tx& tx) -> util::Error {
    auto sid = dql.queryRow<int64_t>(tx, stmt::serverGetIDFromNameOrSlug, {userID, slug});
    if (!sid) return sid.error();
    serverID = std::get<0>(*sid);
    auto closest = dql.queryRow<int64_t, double>(tx, stmt::timeseriesGetClosest, {serverID, at});
    if (!closest) return closest.error();
    reportAt = std::get<0>(*closest);
    return {};
  });
  if (!err.ok()) return err;
  // Uses the time found, not the time asked for, since files are named by the report's exact time:
  // asking for 1000 may open <dir>/<serverID>/1030.
  auto info = readLockInfo(lockInfoDir_, serverID, reportAt);
  if (!info) return info.error();
  return std::make_pair(reportAt, std::move(*info));
}

}  // namespace db
