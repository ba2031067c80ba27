#include "db/metrics.h"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/lsn.h"

namespace db {

namespace {

// Sums and differences of report counters wrap instead of overflowing.
int64_t add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

double pct(int64_t part, int64_t whole) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

class Emitter {
 public:
  explicit Emitter(std::vector<ExtractedMetric>& out) : out_(out) {}
  void operator()(const std::string& q, int id, double v) { out_.push_back({q, id, v}); }
  void operator()(const std::string& q, int id, int64_t v) {
    out_.push_back({q, id, static_cast<double>(v)});
  }

 private:
  std::vector<ExtractedMetric>& out_;
};

std::vector<std::string> replicationKeys(const std::vector<statora::ReplicationOut>& reps) {
  std::vector<std::string> keys;
  keys.reserve(reps.size());
  std::set<std::string_view> seen;
  bool dup = false;
  for (const auto& r : reps) {
    keys.push_back(r.ApplicationName + "@" + r.ClientAddr);
  }
  for (const auto& k : keys) {
    if (!seen.insert(k).second) dup = true;
  }
  if (dup) {
    for (size_t i = 0; i < reps.size(); ++i) keys[i] += "#" + std::to_string(reps[i].PID);
  }
  return keys;
}

}  // namespace

std::vector<ExtractedMetric> ExtractMetrics(const statora::Model* report) {
  std::vector<ExtractedMetric> out;
  if (report == nullptr) return out;
  const statora::Model& r = *report;
  out.reserve(32 + r.ReplicationOutgoing.size() * 3 + r.Tablespaces.size() * 5 +
              r.Databases.size() * 12 + r.Tables.size() * 13 + r.Indexes.size() * 5 +
              r.Statements.size() * 3 + (r.Locks.empty() ? 0 : 12));
  Emitter emit(out);
  const std::string none;

  // Server-wide.
  emit(none, 1, sub(sub(r.NextXid, r.OldestXid), 1));
  emit(none, 2, static_cast<int64_t>(r.Backends.size()));
  if (r.System) {
    const auto& s = *r.System;
    emit(none, 3, s.LoadAvg);
    emit(none, 4, s.MemUsed);
    emit(none, 5, s.MemFree);
    emit(none, 6, s.MemBuffers);
    emit(none, 7, s.MemCached);
    emit(none, 8, s.SwapUsed);
    emit(none, 9, s.SwapFree);
  }

  // Standby lag.
  if (auto [d, ok] = lsnDiff(r.LastWALReceiveLSN, r.LastWALReplayLSN); ok && d > 0) {
    emit(none, 10, d);
    if (r.LastXActReplayTimestamp > 0) {
      int64_t lag = sub(r.Metadata.At, r.LastXActReplayTimestamp);
      emit(none, 56, lag < 0 ? int64_t{0} : lag);
    }
  } else if (ok && d == 0) {
    emit(none, 10, int64_t{0});
    emit(none, 56, int64_t{0});
  }

  // Outgoing replication.
  auto keys = replicationKeys(r.ReplicationOutgoing);
  for (size_t i = 0; i < r.ReplicationOutgoing.size(); ++i) {
    const auto& rep = r.ReplicationOutgoing[i];
    const std::pair<const std::string*, const std::string*> pairs[] = {
        {&rep.SentLSN, &rep.WriteLSN}, {&rep.WriteLSN, &rep.FlushLSN}, {&rep.FlushLSN, &rep.ReplayLSN}};
    int id = 11;
    for (const auto& [a, b] : pairs) {
      if (auto [d, ok] = lsnDiff(*a, *b); ok && d >= 0) emit(keys[i], id, d);
      ++id;
    }
  }

  // Server-wide again.
  const auto& bg = r.BGWriter;
  if (r.WALCount >= 0) emit(none, 14, r.WALCount);
  if (int64_t ck = add(bg.CheckpointsTimed, bg.CheckpointsRequested); ck > 0) {
    emit(none, 15, pct(bg.CheckpointsRequested, ck));
  }
  if (int64_t b = add(add(bg.BuffersCheckpoint, bg.BuffersClean), bg.BuffersBackend); b > 0) {
    emit(none, 16, pct(bg.BuffersCheckpoint, b));
    emit(none, 17, pct(bg.BuffersClean, b));
    emit(none, 18, pct(bg.BuffersBackend, b));
  }
  emit(none, 19, bg.MaxWrittenClean);
  emit(none, 20, bg.BuffersBackendFsync);
  int64_t waiting = 0;
  for (const auto& be : r.Backends) {
    if (be.WaitEventType == "Lock" || (be.WaitEventType == "waiting" && be.WaitEvent == "waiting")) {
      ++waiting;
    }
  }
  emit(none, 21, waiting);
  emit(none, 22, static_cast<int64_t>(r.Backends.size()) - waiting);

  for (const auto& t : r.Tablespaces) {
    if (t.Size >= 0) emit(t.Name, 23, t.Size);
    if (t.DiskUsed > 0 && t.DiskTotal > 0) {
      emit(t.Name, 24, t.DiskUsed);
      emit(t.Name, 25, sub(t.DiskTotal, t.DiskUsed));
    }
    if (t.InodesUsed > 0 && t.InodesTotal > 0) {
      emit(t.Name, 26, t.InodesUsed);
      emit(t.Name, 27, sub(t.InodesTotal, t.InodesUsed));
    }
  }

  for (const auto& d : r.Databases) {
    emit(d.Name, 28, d.AgeDatFrozenXid);
    emit(d.Name, 29, d.NumBackends);
    emit(d.Name, 57, d.XactCommit);
    emit(d.Name, 58, d.XactRollback);
    if (int64_t x = add(d.XactCommit, d.XactRollback); x > 0) emit(d.Name, 30, pct(d.XactCommit, x));
    if (int64_t b = add(d.BlksHit, d.BlksRead); b > 0) emit(d.Name, 31, pct(d.BlksHit, b));
    if (int64_t t = add(add(d.TupInserted, d.TupUpdated), d.TupDeleted); t > 0) {
      emit(d.Name, 32, pct(d.TupInserted, t));
      emit(d.Name, 33, pct(d.TupUpdated, t));
      emit(d.Name, 34, pct(d.TupDeleted, t));
    }
    if (d.Size >= 0) emit(d.Name, 35, d.Size);
    emit(d.Name, 36, d.Deadlocks);
    emit(d.Name, 37, d.Conflicts);
  }

  std::string q;
  for (const auto& t : r.Tables) {
    if (t.DBName.empty() || t.SchemaName.empty() || t.Name.empty()) continue;
    q = t.DBName + "." + t.SchemaName + "." + t.Name;
    emit(q, 38, t.NModSinceAnalyze);
    emit(q, 39, t.NLiveTup);
    emit(q, 40, t.NDeadTup);
    if (int64_t u = add(add(t.NTupIns, t.NTupUpd), t.NTupDel); u > 0) {
      emit(q, 41, pct(t.NTupIns, u));
      emit(q, 42, pct(t.NTupUpd, u));
      emit(q, 43, pct(t.NTupDel, u));
    }
    if (t.NTupUpd > 0) emit(q, 44, pct(t.NTupHotUpd, t.NTupUpd));
    emit(q, 45, t.SeqScan);
    emit(q, 46, t.IdxScan);
    if (t.Size >= 0) emit(q, 47, t.Size);
    if (t.Bloat >= 0) emit(q, 48, t.Bloat);
    int64_t hit = add(add(t.HeapBlksHit, t.ToastBlksHit), t.TidxBlksHit);
    int64_t h = add(add(add(hit, t.HeapBlksRead), t.ToastBlksRead), t.TidxBlksRead);
    if (h > 0) emit(q, 49, pct(hit, h));
    if (int64_t i = add(t.IdxBlksHit, t.IdxBlksRead); i > 0) emit(q, 50, pct(t.IdxBlksHit, i));
  }

  for (const auto& x : r.Indexes) {
    if (x.DBName.empty() || x.SchemaName.empty() || x.Name.empty()) continue;
    q = x.DBName + "." + x.SchemaName + "." + x.Name;
    if (int64_t i = add(x.IdxBlksHit, x.IdxBlksRead); i > 0) emit(q, 51, pct(x.IdxBlksHit, i));
    if (x.IdxScan > 0) {
      emit(q, 52, static_cast<double>(x.IdxTupRead) / static_cast<double>(x.IdxScan));
      emit(q, 53, static_cast<double>(x.IdxTupFetch) / static_cast<double>(x.IdxScan));
    }
    if (x.Size >= 0) emit(q, 54, x.Size);
    if (x.Bloat >= 0) emit(q, 55, x.Bloat);
  }

  std::set<std::string> stmtSeen;
  for (const auto& s : r.Statements) {
    if (s.DBName.empty() || s.QueryID == 0) continue;
    q = s.DBName + "/" + std::to_string(s.QueryID);
    if (!stmtSeen.insert(q).second) continue;
    emit(q, 59, s.Calls);
    emit(q, 61, s.Rows);
    emit(q, 60, s.TotalTime);
  }

  if (!r.Locks.empty()) {
    // Waiting locks by type: all locks under the empty key, then the known
    // types, then other types in the order first seen.
    std::vector<std::pair<std::string, int64_t>> tally = {
        {"", 0},       {"relation", 0},     {"extend", 0},   {"page", 0},     {"tuple", 0},
        {"transactionid", 0}, {"virtualxid", 0}, {"speculative token", 0}, {"object", 0},
        {"userlock", 0}, {"advisory", 0}};
    int64_t granted = 0;
    for (const auto& l : r.Locks) {
      if (l.Granted) {
        ++granted;
        continue;
      }
      ++tally[0].second;
      bool found = false;
      for (size_t i = 0; i < tally.size(); ++i) {
        if (tally[i].first == l.LockType) {
          ++tally[i].second;
          found = true;
          break;
        }
      }
      if (!found) tally.emplace_back(l.LockType, 1);
    }
    emit(none, 62, granted);
    for (const auto& [k, n] : tally) emit(k, 63, n);
  }
  return out;
}

}  // namespace db
