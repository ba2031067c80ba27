// The codes of alerting rules: rule types, unit codes, filter types and
// predicates, and the status values of rule results. Used by the record
// validation (api), rule evaluation and alert notification (vantreld) and
// the alert pages.
#pragma once

#include <cstdint>

namespace api::rule {

// Rule types by the objects they judge.
enum Type : int64_t {
  // Server-wide.
  WALFiles = 1,
  WALReadyFiles = 2,
  InactiveSlots = 3,
  ReplWriteLag = 4,
  ReplFlushLag = 5,
  ReplReplayLag = 6,
  StandbyLagBytes = 7,
  StandbyLagTime = 8,
  BackendsWaitingLocks = 9,
  BackendsIdleInTx = 10,
  LongTransactions = 11,   // more than Value2 transactions older than Value1
  TxIDAge = 12,            // in billions
  CheckpointAge = 13,
  // Per database.
  DBBackends = 101,
  DBConnLimitPct = 102,
  DBCommitPct = 103,
  DBFrozenXIDAgePct = 104, // of autovacuum_freeze_max_age
  DBSize = 105,
  DBDisabledTriggers = 106,
  DBCacheHitPct = 107,
  // Per table.
  TableAutovacuumAge = 201,
  TableAutoanalyzeAge = 202,
  TableVacuumAge = 203,
  TableAnalyzeAge = 204,
  TableBloat = 205,
  TableBloatPct = 206,
  TableSize = 207,
  TableCacheHitPct = 208,
  // Per tablespace.
  TablespaceSize = 301,
  TablespaceDiskFreePct = 302,
  TablespaceInodesFreePct = 303,
  // Per statement.
  StmtMaxTime = 401,
  StmtMeanTime = 402,
};

// Unit codes of Value1 (and Value2): plain, byte factors, time factors.
enum Unit : int64_t {
  Plain = 0,
  Bytes = 1,
  KiB = 2,
  MiB = 3,
  GiB = 4,
  TiB = 5,
  Seconds = 101,
  Minutes = 102,
  Hours = 103,
  Days = 104,
};

// Filter types and the predicates of a name filter.
enum FilterType : int64_t {
  NoFilter = 0,
  NameFilter = 1,      // the object's name against a predicate
  DatabaseFilter = 2,  // tables of one database
};
enum Predicate : int64_t {
  Contains = 1,
  NotContains = 2,
  BeginsWith = 3,
  EndsWith = 4,
  Equals = 5,
};

// Status values of one rule result.
enum Status : int64_t {
  NotApplicable = -1,
  OK = 0,
  Breached = 1,
};

}  // namespace api::rule
