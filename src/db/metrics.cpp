/*
 * Turns one report into a flat list of samples, each a qualifier, a metric id and a double.
 * ExtractMetrics walks the report section by section and pushes through an Emitter, so the output
 * order is the order of the code. Values that can't be computed, such as a share of a zero total,
 * are left out instead of sent as zero. Counter sums go through add, and the tests on its results
 * also keep pct from dividing by zero.
 */
#include "db/metrics.h"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "api/codes/metrics.h"
#include "db/lsn.h"

namespace db {

namespace metric = api::metric;

namespace {

// Sums and differences of report counters wrap instead of overflowing.
int64_t add(int64_t a, int64_t b) {
  // Going through unsigned makes overflow defined: INT64_MAX plus 1 becomes INT64_MIN, so a
  // caller's test for a sum above 0 fails and the sample is skipped.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The whole must not be 0, which callers ensure by testing it first; pct(1, 4) gives 25.
double pct(int64_t part, int64_t whole) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Appends samples to a vector it only refers to, which must outlive it. The overloads make the
// value's type matter: a plain int would be ambiguous between them, hence int64_t{0} and the casts
// at the calls. Integers beyond 2^53 can lose their lowest digits as doubles.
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

// Builds one qualifier per entry, index for index with the input. If two keys are equal, all keys
// get the PID added, not just the equal ones: "a@h" twice and "b@h" once, with PIDs 7, 8 and 9,
// become "a@h#7", "a@h#8" and "b@h#9".
std::vector<std::string> replicationKeys(const std::vector<statora::ReplicationOut>& reps) {
  std::vector<std::string> keys;
  keys.reserve(reps.size());
  std::set<std::string_view> seen;
  bool dup = false;
  for (const auto& r : reps) {
    keys.push_back(r.ApplicationName + "@" + r.ClientAddr);
  }
  // The set holds views into keys, so this runs once keys is complete and before its strings are
  // changed.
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
  // Room for the most samples each section can give, 12 per database for example; just lock types
  // outside the fixed list can add more.
  out.reserve(32 + r.ReplicationOutgoing.size() * 3 + r.Tablespaces.size() * 5 +
              r.Databases.size() * 12 + r.Tables.size() * 13 + r.Indexes.size() * 5 +
              r.Statements.size() * 3 + (r.Locks.empty() ? 0 : 12));
  Emitter emit(out);
  const std::string none;

  // Server-wide.
  emit(none, metric::TxIDAge, sub(sub(r.NextXid, r.OldestXid), 1));
  emit(none, metric::Backends, static_cast<int64_t>(r.Backends.size()));
  if (r.System) {
    const auto& s = *r.System;
    emit(none, metric::LoadAvg, s.LoadAvg);
    emit(none, metric::MemUsed, s.MemUsed);
    emit(none, metric::MemFree, s.MemFree);
    emit(none, metric::MemBuffers, s.MemBuffers);
    emit(none, metric::MemCached, s.MemCached);
    emit(none, metric::SwapUsed, s.SwapUsed);
    emit(none, metric::SwapFree, s.SwapFree);
  }

  // Standby lag.
  if (auto [d, ok] = lsnDiff(r.LastWALReceiveLSN, r.LastWALReplayLSN); ok && d > 0) {
    emit(none, metric::StandbyLagBytes, d);
    if (r.LastXActReplayTimestamp > 0) {
      // A report time before the replayed transaction's time, as with differing clocks, counts as
      // no lag.
      int64_t lag = sub(r.Metadata.At, r.LastXActReplayTimestamp);
      emit(none, metric::StandbyLagSeconds, lag < 0 ? int64_t{0} : lag);
    }
  } else if (ok && d == 0) {
    // With everything replayed the seconds are 0 whatever the last replay time, which only grows
    // older while the primary is quiet. A negative or unreadable difference gives neither sample.
    emit(none, metric::StandbyLagBytes, int64_t{0});
    emit(none, metric::StandbyLagSeconds, int64_t{0});
  }

  // Outgoing replication.
  auto keys = replicationKeys(r.ReplicationOutgoing);
  for (size_t i = 0; i < r.ReplicationOutgoing.size(); ++i) {
    const auto& rep = r.ReplicationOutgoing[i];
    // Each pair is one stage on the way from sent to replayed, so the three lags add up to the
    // whole distance. A stage with an unreadable or negative difference is dropped without
    // affecting the others.
    const std::tuple<const std::string*, const std::string*, int> lags[] = {
        {&rep.SentLSN, &rep.WriteLSN, metric::ReplWriteLag},
        {&rep.WriteLSN, &rep.FlushLSN, metric::ReplFlushLag},
        {&rep.FlushLSN, &rep.ReplayLSN, metric::ReplReplayLag}};
    for (const auto& [a, b, id] : lags) {
      if (auto [d, ok] = lsnDiff(*a, *b); ok && d >= 0) emit(keys[i], id, d);
    }
  }

  // Server-wide again.
  const auto& bg = r.BGWriter;
  if (r.WALCount >= 0) emit(none, metric::WALFiles, r.WALCount);
  if (int64_t ck = add(bg.CheckpointsTimed, bg.CheckpointsRequested); ck > 0) {
    // 30 timed and 10 requested checkpoints give 25.
    emit(none, metric::CheckpointsReqPct, pct(bg.CheckpointsRequested, ck));
  }
  if (int64_t b = add(add(bg.BuffersCheckpoint, bg.BuffersClean), bg.BuffersBackend); b > 0) {
    emit(none, metric::BuffersCheckpointPct, pct(bg.BuffersCheckpoint, b));
    emit(none, metric::BuffersCleanPct, pct(bg.BuffersClean, b));
    emit(none, metric::BuffersBackendPct, pct(bg.BuffersBackend, b));
  }
  emit(none, metric::MaxWrittenClean, bg.MaxWrittenClean);
  emit(none, metric::BuffersBackendFsync, bg.BuffersBackendFsync);
  int64_t waiting = 0;
  for (const auto& be : r.Backends) {
    // Any other wait type falls under BackendsNotWaiting, since that is the total less this count.
    if (be.WaitEventType == "Lock" || (be.WaitEventType == "waiting" && be.WaitEvent == "waiting")) {
      ++waiting;
    }
  }
  emit(none, metric::BackendsWaiting, waiting);
  emit(none, metric::BackendsNotWaiting, static_cast<int64_t>(r.Backends.size()) - waiting);

  for (const auto& t : r.Tablespaces) {
    if (t.Size >= 0) emit(t.Name, metric::TablespaceSize, t.Size);
    if (t.DiskUsed > 0 && t.DiskTotal > 0) {
      emit(t.Name, metric::TablespaceDiskUsed, t.DiskUsed);
      emit(t.Name, metric::TablespaceDiskFree, sub(t.DiskTotal, t.DiskUsed));
    }
    if (t.InodesUsed > 0 && t.InodesTotal > 0) {
      emit(t.Name, metric::TablespaceInodesUsed, t.InodesUsed);
      emit(t.Name, metric::TablespaceInodesFree, sub(t.InodesTotal, t.InodesUsed));
    }
  }

  for (const auto& d : r.Databases) {
    emit(d.Name, metric::DBFrozenXIDAge, d.AgeDatFrozenXid);
    emit(d.Name, metric::DBBackends, d.NumBackends);
    emit(d.Name, metric::DBCommits, d.XactCommit);
    emit(d.Name, metric::DBRollbacks, d.XactRollback);
    if (int64_t x = add(d.XactCommit, d.XactRollback); x > 0) emit(d.Name, metric::DBCommitPct, pct(d.XactCommit, x));
    if (int64_t b = add(d.BlksHit, d.BlksRead); b > 0) emit(d.Name, metric::DBCacheHitPct, pct(d.BlksHit, b));
    if (int64_t t = add(add(d.TupInserted, d.TupUpdated), d.TupDeleted); t > 0) {
      emit(d.Name, metric::DBInsertPct, pct(d.TupInserted, t));
      emit(d.Name, metric::DBUpdatePct, pct(d.TupUpdated, t));
      emit(d.Name, metric::DBDeletePct, pct(d.TupDeleted, t));
    }
    if (d.Size >= 0) emit(d.Name, metric::DBSize, d.Size);
    emit(d.Name, metric::DBDeadlocks, d.Deadlocks);
    emit(d.Name, metric::DBConflicts, d.Conflicts);
  }

  std::string q;
  for (const auto& t : r.Tables) {
    if (t.DBName.empty() || t.SchemaName.empty() || t.Name.empty()) continue;
    q = t.DBName + "." + t.SchemaName + "." + t.Name;
    emit(q, metric::TableModSinceAnalyze, t.NModSinceAnalyze);
    emit(q, metric::TableLiveTuples, t.NLiveTup);
    emit(q, metric::TableDeadTuples, t.NDeadTup);
    if (int64_t u = add(add(t.NTupIns, t.NTupUpd), t.NTupDel); u > 0) {
      emit(q, metric::TableInsertPct, pct(t.NTupIns, u));
      emit(q, metric::TableUpdatePct, pct(t.NTupUpd, u));
      emit(q, metric::TableDeletePct, pct(t.NTupDel, u));
    }
    if (t.NTupUpd > 0) emit(q, metric::TableHOTUpdatePct, pct(t.NTupHotUpd, t.NTupUpd));
    emit(q, metric::TableSeqScans, t.SeqScan);
    emit(q, metric::TableIdxScans, t.IdxScan);
    if (t.Size >= 0) emit(q, metric::TableSize, t.Size);
    if (t.Bloat >= 0) emit(q, metric::TableBloat, t.Bloat);
    int64_t hit = add(add(t.HeapBlksHit, t.ToastBlksHit), t.TidxBlksHit);
    // Plain index blocks stay out of this ratio and get their own below. Hits of 80, 5 and 5 with
    // 10 reads in all give 90 of 100, so 90.
    int64_t h = add(add(add(hit, t.HeapBlksRead), t.ToastBlksRead), t.TidxBlksRead);
    if (h > 0) emit(q, metric::TableCacheHitPct, pct(hit, h));
    if (int64_t i = add(t.IdxBlksHit, t.IdxBlksRead); i > 0) emit(q, metric::TableIdxCacheHitPct, pct(t.IdxBlksHit, i));
  }

  for (const auto& x : r.Indexes) {
    if (x.DBName.empty() || x.SchemaName.empty() || x.Name.empty()) continue;
    q = x.DBName + "." + x.SchemaName + "." + x.Name;
    if (int64_t i = add(x.IdxBlksHit, x.IdxBlksRead); i > 0) emit(q, metric::IndexCacheHitPct, pct(x.IdxBlksHit, i));
    if (x.IdxScan > 0) {
      emit(q, metric::IndexTupReadPerScan, static_cast<double>(x.IdxTupRead) / static_cast<double>(x.IdxScan));
      emit(q, metric::IndexTupFetchPerScan, static_cast<double>(x.IdxTupFetch) / static_cast<double>(x.IdxScan));
    }
    if (x.Size >= 0) emit(q, metric::IndexSize, x.Size);
    if (x.Bloat >= 0) emit(q, metric::IndexBloat, x.Bloat);
  }

  std::set<std::string> stmtSeen;
  for (const auto& s : r.Statements) {
    if (s.DBName.empty() || s.QueryID == 0) continue;
    q = s.DBName + "/" + std::to_string(s.QueryID);
    // The first row for a database and query id wins; later ones are dropped, not summed, so a
    // qualifier has one set of samples.
    if (!stmtSeen.insert(q).second) continue;
    emit(q, metric::StmtCalls, s.Calls);
    emit(q, metric::StmtRows, s.Rows);
    emit(q, metric::StmtTotalTime, s.TotalTime);
  }

  // A report without locks gives no lock samples at all; with at least one, all eleven fixed rows
  // are sent, zeros included.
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
      // A new type joins the tally, so its next lock is found by the loop. One granted lock, two
      // waiting on "tuple" and one on "foo" give granted 1, empty key 3, tuple 2 and foo 1.
      if (!found) tally.emplace_back(l.LockType, 1);
    }
    emit(none, metric::LocksGranted, granted);
    for (const auto& [k, n] : tally) emit(k, metric::LocksWaiting, n);
  }
  return out;
}

}  // namespace db
