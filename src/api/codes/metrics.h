// The metric ids of the time series, 1 to 63: the one vocabulary of the
// samples written when a report is stored (db/metrics.cpp) and read by the
// charts, diagnostics, top-k tables, statement history and weekly facts.
// The comment of each id says what its qualifier names; values in bytes,
// seconds or percent as noted.
#pragma once

namespace api::metric {

enum ID : int {
  // Server-wide (empty qualifier).
  TxIDAge = 1,             // next_xid - oldest_xid - 1
  Backends = 2,
  LoadAvg = 3,
  MemUsed = 4,             // bytes
  MemFree = 5,             // bytes
  MemBuffers = 6,          // bytes
  MemCached = 7,           // bytes
  SwapUsed = 8,            // bytes
  SwapFree = 9,            // bytes
  StandbyLagBytes = 10,    // received but not replayed WAL, bytes
  // Outgoing replication (qualifier: the replication key), bytes.
  ReplWriteLag = 11,
  ReplFlushLag = 12,
  ReplReplayLag = 13,
  // Server-wide.
  WALFiles = 14,
  CheckpointsReqPct = 15,  // requested checkpoints of all checkpoints
  BuffersCheckpointPct = 16,
  BuffersCleanPct = 17,
  BuffersBackendPct = 18,
  MaxWrittenClean = 19,
  BuffersBackendFsync = 20,
  BackendsWaiting = 21,    // backends waiting for a lock
  BackendsNotWaiting = 22,
  // Tablespace (qualifier: its name).
  TablespaceSize = 23,     // bytes
  TablespaceDiskUsed = 24, // bytes
  TablespaceDiskFree = 25, // bytes
  TablespaceInodesUsed = 26,
  TablespaceInodesFree = 27,
  // Database (qualifier: its name).
  DBFrozenXIDAge = 28,
  DBBackends = 29,
  DBCommitPct = 30,
  DBCacheHitPct = 31,
  DBInsertPct = 32,
  DBUpdatePct = 33,
  DBDeletePct = 34,
  DBSize = 35,             // bytes
  DBDeadlocks = 36,
  DBConflicts = 37,
  // Table (qualifier: "db.schema.name").
  TableModSinceAnalyze = 38,
  TableLiveTuples = 39,
  TableDeadTuples = 40,
  TableInsertPct = 41,
  TableUpdatePct = 42,
  TableDeletePct = 43,
  TableHOTUpdatePct = 44,
  TableSeqScans = 45,
  TableIdxScans = 46,
  TableSize = 47,          // bytes
  TableBloat = 48,         // bytes
  TableCacheHitPct = 49,
  TableIdxCacheHitPct = 50,
  // Index (qualifier: "db.schema.name").
  IndexCacheHitPct = 51,
  IndexTupReadPerScan = 52,
  IndexTupFetchPerScan = 53,
  IndexSize = 54,          // bytes
  IndexBloat = 55,         // bytes
  // Server-wide.
  StandbyLagSeconds = 56,  // since the last replayed transaction
  // Database (qualifier: its name).
  DBCommits = 57,
  DBRollbacks = 58,
  // Statement (qualifier: "db/queryid").
  StmtCalls = 59,
  StmtTotalTime = 60,      // milliseconds
  StmtRows = 61,
  // Locks: granted (empty qualifier), waiting (qualifier: lock type, empty for all).
  LocksGranted = 62,
  LocksWaiting = 63,
};

inline constexpr int kFirst = TxIDAge;
inline constexpr int kLast = LocksWaiting;

}  // namespace api::metric
