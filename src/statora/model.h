// The report: one snapshot of one PostgreSQL server at one moment, as posted by
// the collector. Times are Unix seconds (0 = unknown), sizes bytes, statement
// times milliseconds, WAL positions PostgreSQL's "X/Y" text.
//
// JSON: statora::Decode / statora::Encode (model.cpp). Lists marked "omit" are
// plain vectors; the lists and the map written as null when absent are
// util::json::List / util::json::Map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/binding.h"
#include "util/result.h"

namespace statora {

// The list type is part of the JSON format: swapping it with std::vector changes how an absent
// list is written.
template <typename T>
using List = util::json::List<T>;

struct Metadata {
  std::string Version;
  int64_t At = 0;
  List<std::string> CollectedDBs;
  bool Local = false;
  // Defaulted here and in the structs below, so a field added later takes part in equality with no
  // further edit. Doubles are compared with ==, so one NaN makes a report unequal even to its own
  // copy.
  bool operator==(const Metadata&) const = default;
};

// FailedCount stays above zero after archiving has recovered, so the two times tell the present
// state: LastFailedTime 500 with LastArchivedTime 900 means that a file was archived after the
// last failure.
struct WALArchiving {
  int64_t ArchivedCount = 0;
  std::string LastArchivedWAL;
  int64_t LastArchivedTime = 0;
  int64_t FailedCount = 0;
  std::string LastFailedWAL;
  int64_t LastFailedTime = 0;
  int64_t StatsReset = 0;
  bool operator==(const WALArchiving&) const = default;
};

struct ReplicationOut {
  std::string RoleName;
  std::string ApplicationName;
  std::string ClientAddr;
  int64_t BackendStart = 0;
  int64_t BackendXmin = 0;
  std::string State;
  // The four positions follow the same WAL through the standby, sent first and replayed last.
  // Being text they do not sort as numbers: "0/9000000" is the greater string, yet it lies
  // 0x7000000 bytes before "0/10000000". Parse both halves as hexadecimal before comparing or
  // subtracting.
  std::string SentLSN;
  std::string WriteLSN;
  std::string FlushLSN;
  std::string ReplayLSN;
  int64_t WriteLag = 0;
  int64_t FlushLag = 0;
  int64_t ReplayLag = 0;
  int64_t SyncPriority = 0;
  std::string SyncState;
  int64_t PID = 0;
  bool operator==(const ReplicationOut&) const = default;
};

// A server runs at most one WAL receiver, which is why Model holds this as an optional and the
// outgoing side as a list. A ReceivedTLI that differs from ReceiveStartTLI shows a timeline switch
// since streaming began.
struct ReplicationIn {
  std::string Status;
  std::string ReceiveStartLSN;
  int64_t ReceiveStartTLI = 0;
  std::string ReceivedLSN;
  int64_t ReceivedTLI = 0;
  int64_t LastMsgSendTime = 0;
  int64_t LastMsgReceiptTime = 0;
  int64_t Latency = 0;  // microseconds
  std::string LatestEndLSN;
  int64_t LatestEndTime = 0;
  std::string SlotName;
  std::string Conninfo;
  bool operator==(const ReplicationIn&) const = default;
};

// An inactive slot still counts: PostgreSQL can go on keeping WAL from RestartLSN on, and rows
// that Xmin or CatalogXmin protect, until the slot advances or is dropped.
struct ReplicationSlot {
  std::string SlotName;
  std::string Plugin;
  std::string SlotType;
  std::string DBName;
  bool Active = false;
  int64_t Xmin = 0;
  int64_t CatalogXmin = 0;
  std::string RestartLSN;
  std::string ConfirmedFlushLSN;
  bool Temporary = false;
  bool operator==(const ReplicationSlot&) const = default;
};

// Counters run from StatsReset, so a rate is the difference of two reports over the time between
// them. Compare StatsReset first: if it changed, counting began anew, and 900 followed by 40 is
// not a fall of 860.
struct BGWriter {
  int64_t CheckpointsTimed = 0;
  int64_t CheckpointsRequested = 0;
  double CheckpointWriteTime = 0;
  double CheckpointSyncTime = 0;
  int64_t BuffersCheckpoint = 0;
  int64_t BuffersClean = 0;
  int64_t MaxWrittenClean = 0;
  int64_t BuffersBackend = 0;
  int64_t BuffersBackendFsync = 0;
  int64_t BuffersAlloc = 0;
  int64_t StatsReset = 0;
  bool operator==(const BGWriter&) const = default;
};

struct Backend {
  std::string DBName;
  std::string RoleName;
  std::string ApplicationName;
  int64_t PID = 0;
  std::string ClientAddr;
  int64_t BackendStart = 0;
  int64_t XactStart = 0;
  int64_t QueryStart = 0;
  int64_t StateChange = 0;
  std::string WaitEventType;
  std::string WaitEvent;
  std::string State;
  int64_t BackendXid = 0;
  int64_t BackendXmin = 0;
  // The running statement only while State is active; for other states PostgreSQL leaves the last
  // one here, so read State first.
  std::string Query;
  bool operator==(const Backend&) const = default;
};

struct VacuumProgressBackend {
  std::string DBName;
  int64_t TableOID = 0;
  std::string TableName;
  std::string Phase;
  int64_t HeapBlksTotal = 0;
  int64_t HeapBlksScanned = 0;
  int64_t HeapBlksVacuumed = 0;
  int64_t IndexVacuumCount = 0;
  int64_t MaxDeadTuples = 0;
  int64_t NumDeadTuples = 0;
  bool operator==(const VacuumProgressBackend&) const = default;
};

struct Role {
  int64_t OID = 0;
  std::string Name;
  bool Rolsuper = false;
  bool Rolinherit = false;
  bool Rolcreaterole = false;
  bool Rolcreatedb = false;
  bool Rolcanlogin = false;
  bool Rolreplication = false;
  bool Rolbypassrls = false;
  // -1 is PostgreSQL's value for no limit and 0 forbids connections, so a field left at its
  // default must not be read as unlimited.
  int64_t Rolconnlimit = 0;
  int64_t Rolvaliduntil = 0;
  List<std::string> MemberOf;
  bool operator==(const Role&) const = default;
};

struct Database {
  int64_t OID = 0;
  std::string Name;
  int64_t DatDBA = 0;
  int64_t DatTablespace = 0;
  int64_t DatConnLimit = 0;
  int64_t AgeDatFrozenXid = 0;
  int64_t NumBackends = 0;
  int64_t XactCommit = 0;
  int64_t XactRollback = 0;
  int64_t BlksRead = 0;
  int64_t BlksHit = 0;
  int64_t TupReturned = 0;
  int64_t TupFetched = 0;
  int64_t TupInserted = 0;
  int64_t TupUpdated = 0;
  int64_t TupDeleted = 0;
  int64_t Conflicts = 0;
  int64_t TempFiles = 0;
  int64_t TempBytes = 0;
  int64_t Deadlocks = 0;
  double BlkReadTime = 0;
  double BlkWriteTime = 0;
  int64_t StatsReset = 0;
  int64_t Size = 0;
  bool operator==(const Database&) const = default;
};

struct Tablespace {
  int64_t OID = 0;
  std::string Name;
  std::string Owner;
  std::string Location;
  int64_t Size = 0;
  int64_t DiskUsed = 0;
  int64_t DiskTotal = 0;
  int64_t InodesUsed = 0;
  int64_t InodesTotal = 0;
  bool operator==(const Tablespace&) const = default;
};

// Tables of different databases share one list, so DBName, SchemaName and Name are needed together
// to single one out.
struct Table {
  int64_t OID = 0;
  std::string DBName;
  std::string SchemaName;
  std::string Name;
  int64_t SeqScan = 0;
  int64_t SeqTupRead = 0;
  int64_t IdxScan = 0;
  int64_t IdxTupFetch = 0;
  int64_t NTupIns = 0;
  int64_t NTupUpd = 0;
  int64_t NTupDel = 0;
  int64_t NTupHotUpd = 0;
  int64_t NLiveTup = 0;
  int64_t NDeadTup = 0;
  int64_t NModSinceAnalyze = 0;
  // Manual and automatic runs are recorded apart. The latest of either kind is the larger of the
  // two times, and an unknown 0 loses to any real time: 0 and 700 give 700.
  int64_t LastVacuum = 0;
  int64_t LastAutovacuum = 0;
  int64_t LastAnalyze = 0;
  int64_t LastAutoanalyze = 0;
  int64_t VacuumCount = 0;
  int64_t AutovacuumCount = 0;
  int64_t AnalyzeCount = 0;
  int64_t AutoanalyzeCount = 0;
  int64_t HeapBlksRead = 0;
  int64_t HeapBlksHit = 0;
  int64_t IdxBlksRead = 0;
  int64_t IdxBlksHit = 0;
  int64_t ToastBlksRead = 0;
  int64_t ToastBlksHit = 0;
  int64_t TidxBlksRead = 0;
  int64_t TidxBlksHit = 0;
  int64_t Size = 0;
  int64_t Bloat = 0;
  std::string RelKind;
  std::string RelPersistence;
  int64_t RelNAtts = 0;
  int64_t AgeRelFrozenXid = 0;
  bool RelIsPartition = false;
  std::string TablespaceName;
  std::string ParentName;
  std::string PartitionCV;
  bool operator==(const Table&) const = default;
};

struct Index {
  int64_t OID = 0;
  std::string DBName;
  std::string SchemaName;
  int64_t TableOID = 0;
  std::string TableName;
  std::string Name;
  int64_t IdxScan = 0;
  int64_t IdxTupRead = 0;
  int64_t IdxTupFetch = 0;
  int64_t IdxBlksRead = 0;
  int64_t IdxBlksHit = 0;
  int64_t Size = 0;
  int64_t Bloat = 0;
  int64_t RelNAtts = 0;
  std::string AMName;
  std::string TablespaceName;
  bool operator==(const Index&) const = default;
};

struct Sequence {
  int64_t OID = 0;
  std::string DBName;
  std::string SchemaName;
  std::string Name;
  int64_t BlksRead = 0;
  int64_t BlksHit = 0;
  bool operator==(const Sequence&) const = default;
};

// A call that takes 10 ms, 7 of them in other tracked functions it calls, adds 10 to TotalTime and
// 3 to SelfTime. Summing TotalTime over functions therefore counts nested work twice; SelfTime can
// be summed.
struct UserFunction {
  int64_t OID = 0;
  std::string SchemaName;
  std::string DBName;
  std::string Name;
  int64_t Calls = 0;
  double TotalTime = 0;
  double SelfTime = 0;
  bool operator==(const UserFunction&) const = default;
};

struct Extension {
  std::string Name;
  std::string DBName;
  std::string DefaultVersion;
  std::string InstalledVersion;
  std::string Comment;
  bool operator==(const Extension&) const = default;
};

struct Trigger {
  int64_t OID = 0;
  std::string DBName;
  std::string SchemaName;
  std::string TableName;
  std::string Name;
  std::string ProcName;
  bool operator==(const Trigger&) const = default;
};

// UserOID, DBOID and QueryID identify an entry together: the same query run by two users gives two
// entries, whose Calls and times must be added up for a total.
struct Statement {
  int64_t UserOID = 0;
  std::string UserName;
  int64_t DBOID = 0;
  std::string DBName;
  // A signed 64-bit hash, so negative values are normal. A JSON reader that keeps numbers as
  // doubles would round it beyond 2^53 and confuse queries.
  int64_t QueryID = 0;
  std::string Query;
  int64_t Calls = 0;
  double TotalTime = 0;
  double MinTime = 0;
  double MaxTime = 0;
  double StddevTime = 0;
  int64_t Rows = 0;
  // Counted in blocks, not bytes: with PostgreSQL's default block size of 8192, 100 blocks are
  // 819200 bytes.
  int64_t SharedBlksHit = 0;
  int64_t SharedBlksRead = 0;
  int64_t SharedBlksDirtied = 0;
  int64_t SharedBlksWritten = 0;
  int64_t LocalBlksHit = 0;
  int64_t LocalBlksRead = 0;
  int64_t LocalBlksDirtied = 0;
  int64_t LocalBlksWritten = 0;
  int64_t TempBlksRead = 0;
  int64_t TempBlksWritten = 0;
  double BlkReadTime = 0;
  double BlkWriteTime = 0;
  bool operator==(const Statement&) const = default;
};

struct SystemMetrics {
  std::string CPUModel;
  int64_t NumCores = 0;
  double LoadAvg = 0;
  int64_t MemUsed = 0;
  int64_t MemFree = 0;
  int64_t MemBuffers = 0;
  int64_t MemCached = 0;
  int64_t SwapUsed = 0;
  int64_t SwapFree = 0;
  std::string Hostname;
  bool operator==(const SystemMetrics&) const = default;
};

struct Setting {
  // A field may share its struct's name only as long as the struct declares no constructor; adding
  // one stops the code from compiling.
  std::string Setting;
  std::string BootVal;
  std::string Source;
  // Inside the struct the plain name means the field above, so the type has to be written with the
  // struct keyword.
  bool operator==(const struct Setting&) const = default;
};

struct Publication {
  int64_t OID = 0;
  std::string Name;
  std::string DBName;
  bool AllTables = false;
  bool Insert = false;
  bool Update = false;
  bool Delete = false;
  int64_t TableCount = 0;
  bool operator==(const Publication&) const = default;
};

struct Subscription {
  int64_t OID = 0;
  std::string Name;
  std::string DBName;
  bool Enabled = false;
  int64_t PubCount = 0;
  int64_t TableCount = 0;
  int64_t WorkerCount = 0;
  std::string ReceivedLSN;
  std::string LatestEndLSN;
  int64_t LastMsgSendTime = 0;
  int64_t LastMsgReceiptTime = 0;
  int64_t LatestEndTime = 0;
  int64_t Latency = 0;  // microseconds
  bool operator==(const Subscription&) const = default;
};

// Covers both held and awaited locks; Granted false marks a waiter. PID matches Backend::PID, and
// who blocks whom is in Model::BlockingPIDs.
struct Lock {
  std::string LockType;
  std::string DBName;
  int64_t PID = 0;
  std::string Mode;
  bool Granted = false;
  int64_t RelationOID = 0;
  bool operator==(const Lock&) const = default;
};

// PgBouncer keeps one pool for each pair of database and user, so Database alone does not identify
// an entry.
struct PgBouncerPool {
  std::string Database;
  std::string UserName;
  int64_t ClActive = 0;
  int64_t ClWaiting = 0;
  int64_t SvActive = 0;
  int64_t SvIdle = 0;
  int64_t SvUsed = 0;
  int64_t SvTested = 0;
  int64_t SvLogin = 0;
  double MaxWait = 0;
  std::string Mode;
  bool operator==(const PgBouncerPool&) const = default;
};

struct PgBouncerStat {
  std::string Database;
  int64_t TotalXactCount = 0;
  int64_t TotalQueryCount = 0;
  int64_t TotalReceived = 0;
  int64_t TotalSent = 0;
  double TotalXactTime = 0;
  double TotalQueryTime = 0;
  double TotalWaitTime = 0;
  int64_t AvgXactCount = 0;
  int64_t AvgQueryCount = 0;
  int64_t AvgReceived = 0;
  int64_t AvgSent = 0;
  double AvgXactTime = 0;
  double AvgQueryTime = 0;
  double AvgWaitTime = 0;
  bool operator==(const PgBouncerStat&) const = default;
};

struct PgBouncerDatabase {
  std::string Database;
  std::string Host;
  int64_t Port = 0;
  std::string SourceDatabase;
  std::string User;
  int64_t MaxConn = 0;
  int64_t CurrConn = 0;
  bool Paused = false;
  bool Disabled = false;
  bool operator==(const PgBouncerDatabase&) const = default;
};

struct PgBouncer {
  std::vector<PgBouncerPool> Pools;
  std::vector<PgBouncerStat> Stats;
  std::vector<PgBouncerDatabase> Databases;
  int64_t SCActive = 0;
  int64_t SCIdle = 0;
  int64_t SCUsed = 0;
  double SCMaxWait = 0;
  int64_t CCActive = 0;
  int64_t CCWaiting = 0;
  int64_t CCIdle = 0;
  int64_t CCUsed = 0;
  double CCMaxWait = 0;
  double CCAvgWait = 0;
  bool operator==(const PgBouncer&) const = default;
};

// Owns the whole report by value, so a copy is independent. Several members carry their type's
// name, which is why those types are spelled ::statora::; the bare name would change its meaning
// inside the class and make it ill-formed.
struct Model {
  ::statora::Metadata Metadata;
  int64_t StartTime = 0;
  std::string SystemIdentifier;
  std::string CheckpointLSN;
  std::string PriorLSN;
  std::string RedoLSN;
  int64_t TimelineID = 0;
  // Transaction ids are 32-bit in PostgreSQL and wrap around, so < does not order them: 5 can be
  // newer than 4294967290.
  int64_t NextXid = 0;
  int64_t OldestXid = 0;
  int64_t OldestActiveXid = 0;
  int64_t CheckpointTime = 0;
  std::string WALFlushLSN;
  std::string WALInsertLSN;
  std::string WALLSN;
  // Decides which WAL positions apply: a server in recovery writes no WAL of its own, so its
  // progress is read from LastWALReceiveLSN and LastWALReplayLSN, that of a primary from
  // WALFlushLSN, WALInsertLSN and WALLSN.
  bool IsInRecovery = false;
  bool IsWalReplayPaused = false;
  std::string LastWALReceiveLSN;
  std::string LastWALReplayLSN;
  int64_t LastXActReplayTimestamp = 0;
  int64_t LastXactXid = 0;
  int64_t LastXactTimestamp = 0;
  ::statora::WALArchiving WALArchiving;
  int64_t WALCount = 0;
  int64_t WALReadyCount = 0;
  double NotificationQueueUsage = 0;
  std::vector<ReplicationOut> ReplicationOutgoing;
  std::optional<ReplicationIn> ReplicationIncoming;
  std::vector<ReplicationSlot> ReplicationSlots;
  ::statora::BGWriter BGWriter;
  List<Backend> Backends;
  std::vector<VacuumProgressBackend> VacuumProgress;
  List<Role> Roles;
  std::vector<Database> Databases;
  std::vector<Tablespace> Tablespaces;
  std::vector<Table> Tables;
  std::vector<Index> Indexes;
  std::vector<Sequence> Sequences;
  std::vector<UserFunction> UserFunctions;
  std::vector<Extension> Extensions;
  std::vector<Trigger> DisabledTriggers;
  std::vector<Statement> Statements;
  std::optional<SystemMetrics> System;
  util::json::Map<Setting> Settings;
  std::vector<Publication> Publications;
  std::vector<Subscription> Subscriptions;
  std::vector<Lock> Locks;
  // A blocker may itself wait: 10 -> {20} and 20 -> {30} make 30 the one to look at. A walk along
  // the chain needs a guard against cycles, which exist until PostgreSQL breaks a deadlock.
  std::map<int64_t, List<int64_t>> BlockingPIDs;  // waiting pid -> blocking pids
  std::optional<::statora::PgBouncer> PgBouncer;

  bool operator==(const Model&) const = default;

  // First element that matches, or nullptr; exact comparisons, list order.
  const Database* DatabaseByOID(int64_t oid) const;
  // The pointer, as with the other finders, leads into this model's own list: it dangles once that
  // list is changed or the model destroyed, and it does not follow a copy.
  const Role* RoleByOID(int64_t oid) const;
  const Table* TableByName(std::string_view db, std::string_view schema, std::string_view name) const;
  const Table* TableByOID(int64_t oid) const;
  const Index* IndexByName(std::string_view db, std::string_view schema, std::string_view name) const;
};

// Reads a report; the whole document must be one JSON value.
util::Error Decode(std::string_view json, Model& out);
util::Error Decode(const std::string& json, Model& out);
util::Error Decode(const char* json, Model& out);
// Writes a report as compact JSON.
std::string Encode(const Model& m);

// The parameter picks the overload by its type, and since these functions share the structs'
// namespace, argument-dependent lookup can find them from templates elsewhere.
const util::json::Record& json_record(const Model*);
const util::json::Record& json_record(const Metadata*);
const util::json::Record& json_record(const WALArchiving*);
const util::json::Record& json_record(const ReplicationOut*);
const util::json::Record& json_record(const ReplicationIn*);
const util::json::Record& json_record(const ReplicationSlot*);
const util::json::Record& json_record(const BGWriter*);
const util::json::Record& json_record(const Backend*);
const util::json::Record& json_record(const VacuumProgressBackend*);
const util::json::Record& json_record(const Role*);
const util::json::Record& json_record(const Database*);
const util::json::Record& json_record(const Tablespace*);
const util::json::Record& json_record(const Table*);
const util::json::Record& json_record(const Index*);
const util::json::Record& json_record(const Sequence*);
const util::json::Record& json_record(const UserFunction*);
const util::json::Record& json_record(const Extension*);
const util::json::Record& json_record(const Trigger*);
const util::json::Record& json_record(const Statement*);
const util::json::Record& json_record(const SystemMetrics*);
const util::json::Record& json_record(const Setting*);
const util::json::Record& json_record(const Publication*);
const util::json::Record& json_record(const Subscription*);
const util::json::Record& json_record(const Lock*);
const util::json::Record& json_record(const PgBouncer*);
const util::json::Record& json_record(const PgBouncerPool*);
const util::json::Record& json_record(const PgBouncerStat*);
const util::json::Record& json_record(const PgBouncerDatabase*);

}  // namespace statora
