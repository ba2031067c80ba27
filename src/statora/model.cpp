/*
 * Ties the JSON keys of a snapshot of PostgreSQL and PgBouncer metrics to the members of Model and
 * its nested structs, and looks up entries in a filled Model. A json_record overload returns the
 * key table of one struct; the type of the pointer argument picks the overload, and the pointer
 * itself is not read. Decode and Encode pass the text and the Model on to util::json, for which
 * these tables are written. The ByOID and ByName methods take no part in that: they scan the lists
 * a Model holds at the time of the call. The state kept between calls is the static tables, which
 * are const once built.
 */
#include "statora/model.h"

namespace statora {

using util::json::field;
using util::json::kOmit;
using util::json::Record;

// The parameter has no name because only its type matters, so a null const Model* is enough to ask
// for this table. Being in namespace statora, the overload is found by argument-dependent lookup
// from code in other namespaces. The M:: prefix in the list matters too: names such as Metadata,
// WALArchiving, BGWriter and PgBouncer are both types of this namespace and members of Model, and
// the prefix selects the member.
const Record& json_record(const Model*) {
  using M = Model;
  // Built on the first call and kept until the program ends; C++ makes concurrent first calls wait
  // for one initialisation. The strings are the external format: a member can be renamed freely,
  // while a changed string makes a different document. Two keys do not follow their member:
  // Metadata is "meta", and LastXactTimestamp is "last_xact_time" although LastXActReplayTimestamp
  // keeps "_timestamp". The kOmit flag is set field by field: Tables, Indexes and Databases have
  // it, Backends, Roles and Settings do not, so a new list needs a deliberate choice.
  static const Record r{"Model",
                        {
                            field<&M::Metadata>("meta"),
                            field<&M::StartTime>("start_time"),
                            field<&M::SystemIdentifier>("system_identifier"),
                            field<&M::CheckpointLSN>("checkpoint_lsn"),
                            field<&M::PriorLSN>("prior_lsn"),
                            field<&M::RedoLSN>("redo_lsn"),
                            field<&M::TimelineID>("timeline_id"),
                            field<&M::NextXid>("next_xid"),
                            field<&M::OldestXid>("oldest_xid"),
                            field<&M::OldestActiveXid>("oldest_active_xid"),
                            field<&M::CheckpointTime>("checkpoint_time"),
                            field<&M::WALFlushLSN>("wal_flush_lsn"),
                            field<&M::WALInsertLSN>("wal_insert_lsn"),
                            field<&M::WALLSN>("wal_lsn"),
                            field<&M::IsInRecovery>("is_in_recovery"),
                            field<&M::IsWalReplayPaused>("is_wal_replay_paused"),
                            field<&M::LastWALReceiveLSN>("last_wal_receive_lsn"),
                            field<&M::LastWALReplayLSN>("last_wal_replay_lsn"),
                            field<&M::LastXActReplayTimestamp>("last_xact_replay_timestamp"),
                            field<&M::LastXactXid>("last_xact_xid"),
                            field<&M::LastXactTimestamp>("last_xact_time"),
                            field<&M::WALArchiving>("wal_archiving"),
                            field<&M::WALCount>("wal_count"),
                            field<&M::WALReadyCount>("wal_ready_count"),
                            field<&M::NotificationQueueUsage>("notification_queue_usage"),
                            field<&M::ReplicationOutgoing>("replication_outgoing", kOmit),
                            field<&M::ReplicationIncoming>("replication_incoming", kOmit),
                            field<&M::ReplicationSlots>("replication_slots", kOmit),
                            field<&M::BGWriter>("bg_writer"),
                            field<&M::Backends>("backends"),
                            field<&M::VacuumProgress>("vacuum_progress", kOmit),
                            field<&M::Roles>("roles"),
                            field<&M::Databases>("databases", kOmit),
                            field<&M::Tablespaces>("tablespaces", kOmit),
                            field<&M::Tables>("tables", kOmit),
                            field<&M::Indexes>("indexes", kOmit),
                            field<&M::Sequences>("sequences", kOmit),
                            field<&M::UserFunctions>("user_functions", kOmit),
                            field<&M::Extensions>("extensions", kOmit),
                            field<&M::DisabledTriggers>("disabled_triggers", kOmit),
                            field<&M::Statements>("statements", kOmit),
                            field<&M::System>("system", kOmit),
                            field<&M::Settings>("settings"),
                            field<&M::Publications>("publications", kOmit),
                            field<&M::Subscriptions>("subscriptions", kOmit),
                            field<&M::Locks>("locks", kOmit),
                            field<&M::BlockingPIDs>("blocking_pids", kOmit),
                            field<&M::PgBouncer>("pgbouncer", kOmit),
                        }};
  // Returning a reference is valid because r is static; with an automatic variable it would dangle
  // as soon as the function returned. Callers share this one object. The other json_record
  // overloads rely on the same rule.
  return r;
}

// Describes the snapshot itself rather than the server, and appears in Model under the key "meta".
// The key "version" here belongs to this record alone; extension versions have the keys
// "default_version" and "installed_version". No field has kOmit.
const Record& json_record(const Metadata*) {
  using M = Metadata;
  static const Record r{"Metadata",
                        {
                            field<&M::Version>("version"),
                            field<&M::At>("at"),
                            field<&M::CollectedDBs>("collected_dbs"),
                            field<&M::Local>("local"),
                        }};
  return r;
}

// The keys are the column names of PostgreSQL's pg_stat_archiver view, so they can be compared
// directly with a query on the server. The key "stats_reset" also occurs in BGWriter and Database,
// but each record has its own member for it: PostgreSQL resets these statistics separately, and
// one time can't stand in for another.
const Record& json_record(const WALArchiving*) {
  using M = WALArchiving;
  static const Record r{"WALArchiving",
                        {
                            field<&M::ArchivedCount>("archived_count"),
                            field<&M::LastArchivedWAL>("last_archived_wal"),
                            field<&M::LastArchivedTime>("last_archived_time"),
                            field<&M::FailedCount>("failed_count"),
                            field<&M::LastFailedWAL>("last_failed_wal"),
                            field<&M::LastFailedTime>("last_failed_time"),
                            field<&M::StatsReset>("stats_reset"),
                        }};
  return r;
}

// One standby or other receiver that this server sends WAL to; the opposite direction is
// ReplicationIn. PID is the single field with kOmit here, whereas Backend lists the same key "pid"
// without the flag, so the two must not be brought into line by copying a row from one to the
// other.
const Record& json_record(const ReplicationOut*) {
  using M = ReplicationOut;
  static const Record r{"ReplicationOut",
                        {
                            field<&M::RoleName>("role_name"),
                            field<&M::ApplicationName>("application_name"),
                            field<&M::ClientAddr>("client_addr"),
                            field<&M::BackendStart>("backend_start"),
                            field<&M::BackendXmin>("backend_xmin"),
                            field<&M::State>("state"),
                            field<&M::SentLSN>("sent_lsn"),
                            field<&M::WriteLSN>("write_lsn"),
                            field<&M::FlushLSN>("flush_lsn"),
                            field<&M::ReplayLSN>("replay_lsn"),
                            field<&M::WriteLag>("write_lag"),
                            field<&M::FlushLag>("flush_lag"),
                            field<&M::ReplayLag>("replay_lag"),
                            field<&M::SyncPriority>("sync_priority"),
                            field<&M::SyncState>("sync_state"),
                            field<&M::PID>("pid", kOmit),
                        }};
  return r;
}

// The receiving side of replication. The unit of Latency stands in the key, "latency_micros", and
// not in the member name. The table holds no conversion, so the member itself must be in
// microseconds: a delay of 1.5 ms is 1500. Subscription uses the same key and needs the same unit.
const Record& json_record(const ReplicationIn*) {
  using M = ReplicationIn;
  static const Record r{"ReplicationIn",
                        {
                            field<&M::Status>("status"),
                            field<&M::ReceiveStartLSN>("receive_start_lsn"),
                            field<&M::ReceiveStartTLI>("receive_start_tli"),
                            field<&M::ReceivedLSN>("received_lsn"),
                            field<&M::ReceivedTLI>("received_tli"),
                            field<&M::LastMsgSendTime>("last_msg_send_time"),
                            field<&M::LastMsgReceiptTime>("last_msg_receipt_time"),
                            field<&M::Latency>("latency_micros"),
                            field<&M::LatestEndLSN>("latest_end_lsn"),
                            field<&M::LatestEndTime>("latest_end_time"),
                            field<&M::SlotName>("slot_name"),
                            field<&M::Conninfo>("conninfo"),
                        }};
  return r;
}

// Covers physical and logical slots with one set of keys. In PostgreSQL an output plugin and a
// database belong to logical slots only, yet "plugin" and "db_name" have no kOmit here, so a
// reader should tell the two kinds apart by "slot_type" and not by a key being absent.
const Record& json_record(const ReplicationSlot*) {
  using M = ReplicationSlot;
  static const Record r{"ReplicationSlot",
                        {
                            field<&M::SlotName>("slot_name"),
                            field<&M::Plugin>("plugin"),
                            field<&M::SlotType>("slot_type"),
                            field<&M::DBName>("db_name"),
                            field<&M::Active>("active"),
                            field<&M::Xmin>("xmin"),
                            field<&M::CatalogXmin>("catalog_xmin"),
                            field<&M::RestartLSN>("restart_lsn"),
                            field<&M::ConfirmedFlushLSN>("confirmed_flush_lsn"),
                            field<&M::Temporary>("temporary"),
                        }};
  return r;
}

// The keys copy the columns of PostgreSQL's pg_stat_bgwriter view, including their uneven
// spelling: CheckpointsRequested is "checkpoints_req", and MaxWrittenClean is "maxwritten_clean"
// without a break after "max". Deriving a key from the member name would give a wrong string in
// both cases.
const Record& json_record(const BGWriter*) {
  using M = BGWriter;
  static const Record r{"BGWriter",
                        {
                            field<&M::CheckpointsTimed>("checkpoints_timed"),
                            field<&M::CheckpointsRequested>("checkpoints_req"),
                            field<&M::CheckpointWriteTime>("checkpoint_write_time"),
                            field<&M::CheckpointSyncTime>("checkpoint_sync_time"),
                            field<&M::BuffersCheckpoint>("buffers_checkpoint"),
                            field<&M::BuffersClean>("buffers_clean"),
                            field<&M::MaxWrittenClean>("maxwritten_clean"),
                            field<&M::BuffersBackend>("buffers_backend"),
                            field<&M::BuffersBackendFsync>("buffers_backend_fsync"),
                            field<&M::BuffersAlloc>("buffers_alloc"),
                            field<&M::StatsReset>("stats_reset"),
                        }};
  return r;
}

// One server process. Database and role have the keys "db_name" and "role_name", as in other
// records of this model, and not the column names datname and usename of pg_stat_activity. The key
// "backend_xmin" is shared with ReplicationOut. An idle backend may have no transaction, and still
// "xact_start" and "backend_xid" carry no kOmit.
const Record& json_record(const Backend*) {
  using M = Backend;
  static const Record r{"Backend",
                        {
                            field<&M::DBName>("db_name"),
                            field<&M::RoleName>("role_name"),
                            field<&M::ApplicationName>("application_name"),
                            field<&M::PID>("pid"),
                            field<&M::ClientAddr>("client_addr"),
                            field<&M::BackendStart>("backend_start"),
                            field<&M::XactStart>("xact_start"),
                            field<&M::QueryStart>("query_start"),
                            field<&M::StateChange>("state_change"),
                            field<&M::WaitEventType>("wait_event_type"),
                            field<&M::WaitEvent>("wait_event"),
                            field<&M::State>("state"),
                            field<&M::BackendXid>("backend_xid"),
                            field<&M::BackendXmin>("backend_xmin"),
                            field<&M::Query>("query"),
                        }};
  return r;
}

// Holds raw block and tuple counts and no percentage. Progress has to be worked out by the reader:
// with 1000 in "heap_blks_total" and 250 in "heap_blks_scanned", the scan is 25 percent done. A
// total of zero must be handled before dividing. There is no process id among the fields; the
// table is given by database, OID and name.
const Record& json_record(const VacuumProgressBackend*) {
  using M = VacuumProgressBackend;
  static const Record r{"VacuumProgressBackend",
                        {
                            field<&M::DBName>("db_name"),
                            field<&M::TableOID>("table_oid"),
                            field<&M::TableName>("table_name"),
                            field<&M::Phase>("phase"),
                            field<&M::HeapBlksTotal>("heap_blks_total"),
                            field<&M::HeapBlksScanned>("heap_blks_scanned"),
                            field<&M::HeapBlksVacuumed>("heap_blks_vacuumed"),
                            field<&M::IndexVacuumCount>("index_vacuum_count"),
                            field<&M::MaxDeadTuples>("max_dead_tuples"),
                            field<&M::NumDeadTuples>("num_dead_tuples"),
                        }};
  return r;
}

// Most keys keep the "rol" prefix of PostgreSQL's pg_roles columns, but the role's name is plain
// "name" and not "rolname", and its OID is plain "oid". RoleByOID matches on the OID member listed
// here, so that method depends on this field being filled.
const Record& json_record(const Role*) {
  using M = Role;
  static const Record r{"Role",
                        {
                            field<&M::OID>("oid"),
                            field<&M::Name>("name"),
                            field<&M::Rolsuper>("rolsuper"),
                            field<&M::Rolinherit>("rolinherit"),
                            field<&M::Rolcreaterole>("rolcreaterole"),
                            field<&M::Rolcreatedb>("rolcreatedb"),
                            field<&M::Rolcanlogin>("rolcanlogin"),
                            field<&M::Rolreplication>("rolreplication"),
                            field<&M::Rolbypassrls>("rolbypassrls"),
                            field<&M::Rolconnlimit>("rolconnlimit"),
                            field<&M::Rolvaliduntil>("rolvaliduntil"),
                            field<&M::MemberOf>("memberof"),
                        }};
  return r;
}

// The keys mix two styles: "datconnlimit" runs together like the catalog column, while
// "age_datfrozenxid" has a prefix because the value is an age and not the transaction id itself.
// PostgreSQL counts commits, blocks and tuples upwards from the last reset, so a rate needs two
// snapshots with the same "stats_reset": 500 commits, then 800 a minute later, make 5 per second.
const Record& json_record(const Database*) {
  using M = Database;
  static const Record r{"Database",
                        {
                            field<&M::OID>("oid"),
                            field<&M::Name>("name"),
                            field<&M::DatDBA>("datdba"),
                            field<&M::DatTablespace>("dattablespace"),
                            field<&M::DatConnLimit>("datconnlimit"),
                            field<&M::AgeDatFrozenXid>("age_datfrozenxid"),
                            field<&M::NumBackends>("numbackends"),
                            field<&M::XactCommit>("xact_commit"),
                            field<&M::XactRollback>("xact_rollback"),
                            field<&M::BlksRead>("blks_read"),
                            field<&M::BlksHit>("blks_hit"),
                            field<&M::TupReturned>("tup_returned"),
                            field<&M::TupFetched>("tup_fetched"),
                            field<&M::TupInserted>("tup_inserted"),
                            field<&M::TupUpdated>("tup_updated"),
                            field<&M::TupDeleted>("tup_deleted"),
                            field<&M::Conflicts>("conflicts"),
                            field<&M::TempFiles>("temp_files"),
                            field<&M::TempBytes>("temp_bytes"),
                            field<&M::Deadlocks>("deadlocks"),
                            field<&M::BlkReadTime>("blk_read_time"),
                            field<&M::BlkWriteTime>("blk_write_time"),
                            field<&M::StatsReset>("stats_reset"),
                            field<&M::Size>("size"),
                        }};
  return r;
}

// For disk space and inodes the record keeps used and total, and free is left for the reader to
// subtract: 40 used of 100 leaves 60. SystemMetrics does it the other way round, with used and
// free but no total, so code that computes a fill level can't be shared between the two without
// change.
const Record& json_record(const Tablespace*) {
  using M = Tablespace;
  static const Record r{"Tablespace",
                        {
                            field<&M::OID>("oid"),
                            field<&M::Name>("name"),
                            field<&M::Owner>("owner"),
                            field<&M::Location>("location"),
                            field<&M::Size>("size"),
                            field<&M::DiskUsed>("disk_used"),
                            field<&M::DiskTotal>("disk_total"),
                            field<&M::InodesUsed>("inodes_used"),
                            field<&M::InodesTotal>("inodes_total"),
                        }};
  return r;
}

// DBName, SchemaName and Name together are what TableByName compares, and OID is what TableByOID
// compares; a field dropped from this list would weaken those lookups after a load. Take care with
// the block counters: "idx_blks_read" and "tidx_blks_read" differ by one letter, and the second
// belongs to the index of the TOAST table. A partition refers to its parent by "parent_name", with
// no OID beside it.
const Record& json_record(const Table*) {
  using M = Table;
  static const Record r{"Table",
                        {
                            field<&M::OID>("oid"),
                            field<&M::DBName>("db_name"),
                            field<&M::SchemaName>("schema_name"),
                            field<&M::Name>("name"),
                            field<&M::SeqScan>("seq_scan"),
                            field<&M::SeqTupRead>("seq_tup_read"),
                            field<&M::IdxScan>("idx_scan"),
                            field<&M::IdxTupFetch>("idx_tup_fetch"),
                            field<&M::NTupIns>("n_tup_ins"),
                            field<&M::NTupUpd>("n_tup_upd"),
                            field<&M::NTupDel>("n_tup_del"),
                            field<&M::NTupHotUpd>("n_tup_hot_upd"),
                            field<&M::NLiveTup>("n_live_tup"),
                            field<&M::NDeadTup>("n_dead_tup"),
                            field<&M::NModSinceAnalyze>("n_mod_since_analyze"),
                            field<&M::LastVacuum>("last_vacuum"),
                            field<&M::LastAutovacuum>("last_autovacuum"),
                            field<&M::LastAnalyze>("last_analyze"),
                            field<&M::LastAutoanalyze>("last_autoanalyze"),
                            field<&M::VacuumCount>("vacuum_count"),
                            field<&M::AutovacuumCount>("autovacuum_count"),
                            field<&M::AnalyzeCount>("analyze_count"),
                            field<&M::AutoanalyzeCount>("autoanalyze_count"),
                            field<&M::HeapBlksRead>("heap_blks_read"),
                            field<&M::HeapBlksHit>("heap_blks_hit"),
                            field<&M::IdxBlksRead>("idx_blks_read"),
                            field<&M::IdxBlksHit>("idx_blks_hit"),
                            field<&M::ToastBlksRead>("toast_blks_read"),
                            field<&M::ToastBlksHit>("toast_blks_hit"),
                            field<&M::TidxBlksRead>("tidx_blks_read"),
                            field<&M::TidxBlksHit>("tidx_blks_hit"),
                            field<&M::Size>("size"),
                            field<&M::Bloat>("bloat"),
                            field<&M::RelKind>("relkind"),
                            field<&M::RelPersistence>("relpersistence"),
                            field<&M::RelNAtts>("relnatts"),
                            field<&M::AgeRelFrozenXid>("age_relfrozenxid"),
                            field<&M::RelIsPartition>("relispartition"),
                            field<&M::TablespaceName>("tablespace_name"),
                            field<&M::ParentName>("parent_name"),
                            field<&M::PartitionCV>("partition_cv"),
                        }};
  return r;
}

// Carries the OID and name of the table as well as its own, under "table_oid" and "table_name", so
// the plain keys "oid" and "name" mean the index. The counters "idx_scan", "idx_tup_fetch" and
// "idx_blks_read" also exist in Table, where PostgreSQL counts over all indexes of the table;
// adding the two records together would count twice.
const Record& json_record(const Index*) {
  using M = Index;
  static const Record r{"Index",
                        {
                            field<&M::OID>("oid"),
                            field<&M::DBName>("db_name"),
                            field<&M::SchemaName>("schema_name"),
                            field<&M::TableOID>("table_oid"),
                            field<&M::TableName>("table_name"),
                            field<&M::Name>("name"),
                            field<&M::IdxScan>("idx_scan"),
                            field<&M::IdxTupRead>("idx_tup_read"),
                            field<&M::IdxTupFetch>("idx_tup_fetch"),
                            field<&M::IdxBlksRead>("idx_blks_read"),
                            field<&M::IdxBlksHit>("idx_blks_hit"),
                            field<&M::Size>("size"),
                            field<&M::Bloat>("bloat"),
                            field<&M::RelNAtts>("relnatts"),
                            field<&M::AMName>("amname"),
                            field<&M::TablespaceName>("tablespace_name"),
                        }};
  return r;
}

// The block counters have the bare keys "blks_read" and "blks_hit", the same as in Database but
// without the "heap_" or "idx_" prefix used for tables and indexes. The current value of the
// sequence is not among the fields.
const Record& json_record(const Sequence*) {
  using M = Sequence;
  static const Record r{"Sequence",
                        {
                            field<&M::OID>("oid"),
                            field<&M::DBName>("db_name"),
                            field<&M::SchemaName>("schema_name"),
                            field<&M::Name>("name"),
                            field<&M::BlksRead>("blks_read"),
                            field<&M::BlksHit>("blks_hit"),
                        }};
  return r;
}

// Here "schema_name" comes before "db_name", the reverse of Table and Index. That has no effect on
// which value a key gets, because field ties the string to a member pointer and not to a position.
const Record& json_record(const UserFunction*) {
  using M = UserFunction;
  static const Record r{"UserFunction",
                        {
                            field<&M::OID>("oid"),
                            field<&M::SchemaName>("schema_name"),
                            field<&M::DBName>("db_name"),
                            field<&M::Name>("name"),
                            field<&M::Calls>("calls"),
                            field<&M::TotalTime>("total_time"),
                            field<&M::SelfTime>("self_time"),
                        }};
  return r;
}

// There is no OID, so an entry is known by its name and database together: PostgreSQL installs
// extensions per database, and the same name can occur once for each. Two versions are kept
// because they may differ; an installed "1.1" beside a default "1.2" means that an update is
// available on the server.
const Record& json_record(const Extension*) {
  using M = Extension;
  static const Record r{"Extension",
                        {
                            field<&M::Name>("name"),
                            field<&M::DBName>("db_name"),
                            field<&M::DefaultVersion>("default_version"),
                            field<&M::InstalledVersion>("installed_version"),
                            field<&M::Comment>("comment"),
                        }};
  return r;
}

// Nothing in the record says whether the trigger is enabled. In Model the one trigger list is
// DisabledTriggers, so that meaning comes from the key "disabled_triggers" and would be lost if
// entries were moved to a list of another name. "name" is the trigger, "proc_name" the function it
// calls.
const Record& json_record(const Trigger*) {
  using M = Trigger;
  static const Record r{"Trigger",
                        {
                            field<&M::OID>("oid"),
                            field<&M::DBName>("db_name"),
                            field<&M::SchemaName>("schema_name"),
                            field<&M::TableName>("table_name"),
                            field<&M::Name>("name"),
                            field<&M::ProcName>("proc_name"),
                        }};
  return r;
}

// The underscores follow no single rule: "useroid" and "queryid" have none, "db_oid" does.
// UserName has the key "user", where Backend and ReplicationOut write "role_name". Counts and
// times are sums over "calls", apart from the minimum, maximum and standard deviation: a
// "total_time" of 600 over 200 calls is a mean of 3, which is not stored.
const Record& json_record(const Statement*) {
  using M = Statement;
  static const Record r{"Statement",
                        {
                            field<&M::UserOID>("useroid"),
                            field<&M::UserName>("user"),
                            field<&M::DBOID>("db_oid"),
                            field<&M::DBName>("db_name"),
                            field<&M::QueryID>("queryid"),
                            field<&M::Query>("query"),
                            field<&M::Calls>("calls"),
                            field<&M::TotalTime>("total_time"),
                            field<&M::MinTime>("min_time"),
                            field<&M::MaxTime>("max_time"),
                            field<&M::StddevTime>("stddev_time"),
                            field<&M::Rows>("rows"),
                            field<&M::SharedBlksHit>("shared_blks_hit"),
                            field<&M::SharedBlksRead>("shared_blks_read"),
                            field<&M::SharedBlksDirtied>("shared_blks_dirtied"),
                            field<&M::SharedBlksWritten>("shared_blks_written"),
                            field<&M::LocalBlksHit>("local_blks_hit"),
                            field<&M::LocalBlksRead>("local_blks_read"),
                            field<&M::LocalBlksDirtied>("local_blks_dirtied"),
                            field<&M::LocalBlksWritten>("local_blks_written"),
                            field<&M::TempBlksRead>("temp_blks_read"),
                            field<&M::TempBlksWritten>("temp_blks_written"),
                            field<&M::BlkReadTime>("blk_read_time"),
                            field<&M::BlkWriteTime>("blk_write_time"),
                        }};
  return r;
}

// Describes the machine and not the database server. CPUModel alone has kOmit, and the figures do
// not, so a zero in "swapused" and a missing key are not the same thing. The memory and load keys
// are written without underscores, unlike "cpu_model" and "num_cores".
const Record& json_record(const SystemMetrics*) {
  using M = SystemMetrics;
  static const Record r{"SystemMetrics",
                        {
                            field<&M::CPUModel>("cpu_model", kOmit),
                            field<&M::NumCores>("num_cores"),
                            field<&M::LoadAvg>("loadavg"),
                            field<&M::MemUsed>("memused"),
                            field<&M::MemFree>("memfree"),
                            field<&M::MemBuffers>("membuffers"),
                            field<&M::MemCached>("memcached"),
                            field<&M::SwapUsed>("swapused"),
                            field<&M::SwapFree>("swapfree"),
                            field<&M::Hostname>("hostname"),
                        }};
  return r;
}

// The struct has a data member with its own name. C++ allows this only while the struct declares
// no constructor, so adding one to Setting would stop it from compiling.
const Record& json_record(const Setting*) {
  using M = Setting;
  // M::Setting names the data member here, since it hides the type's own name inside the struct.
  // BootVal and Source have kOmit and the value itself does not. The setting's name is not a field
  // of this record.
  static const Record r{"Setting",
                        {
                            field<&M::Setting>("setting"),
                            field<&M::BootVal>("bootval", kOmit),
                            field<&M::Source>("source", kOmit),
                        }};
  return r;
}

// The member Delete needs its capital, as delete is a C++ keyword, while the key is a string and
// can be "delete". Insert, Update and Delete tell which kinds of change are published. "alltables"
// has no underscore but "table_count" does, so copy the strings exactly.
const Record& json_record(const Publication*) {
  using M = Publication;
  static const Record r{"Publication",
                        {
                            field<&M::OID>("oid"),
                            field<&M::Name>("name"),
                            field<&M::DBName>("db_name"),
                            field<&M::AllTables>("alltables"),
                            field<&M::Insert>("insert"),
                            field<&M::Update>("update"),
                            field<&M::Delete>("delete"),
                            field<&M::TableCount>("table_count"),
                        }};
  return r;
}

// From "received_lsn" on, the keys are the same as in ReplicationIn, though in another order, so a
// reader can treat the progress of a subscription like that of a WAL receiver. Latency again has
// to be in microseconds to fit its key: 20 ms is 20000.
const Record& json_record(const Subscription*) {
  using M = Subscription;
  static const Record r{"Subscription",
                        {
                            field<&M::OID>("oid"),
                            field<&M::Name>("name"),
                            field<&M::DBName>("db_name"),
                            field<&M::Enabled>("enabled"),
                            field<&M::PubCount>("pub_count"),
                            field<&M::TableCount>("table_count"),
                            field<&M::WorkerCount>("worker_count"),
                            field<&M::ReceivedLSN>("received_lsn"),
                            field<&M::LatestEndLSN>("latest_end_lsn"),
                            field<&M::LastMsgSendTime>("last_msg_send_time"),
                            field<&M::LastMsgReceiptTime>("last_msg_receipt_time"),
                            field<&M::LatestEndTime>("latest_end_time"),
                            field<&M::Latency>("latency_micros"),
                        }};
  return r;
}

// DBName and RelationOID have kOmit because PostgreSQL has locks without them: a lock on a
// transaction id belongs to no database and no relation. Granted false means that the process is
// still waiting, and that field has no kOmit. Mode has the key "mode" here but "pool_mode" in
// PgBouncerPool.
const Record& json_record(const Lock*) {
  using M = Lock;
  static const Record r{"Lock",
                        {
                            field<&M::LockType>("locktype"),
                            field<&M::DBName>("db_name", kOmit),
                            field<&M::PID>("pid"),
                            field<&M::Mode>("mode"),
                            field<&M::Granted>("granted"),
                            field<&M::RelationOID>("relation_oid", kOmit),
                        }};
  return r;
}

// The three lists have kOmit and the ten connection figures do not. Databases has the key "dbs"
// here, while Model uses "databases" for its own member of the same name. The two groups of
// figures are not symmetrical: waiting and average wait exist for "cc_" only, so code that loops
// over both prefixes must allow for that.
const Record& json_record(const PgBouncer*) {
  using M = PgBouncer;
  static const Record r{"PgBouncer",
                        {
                            field<&M::Pools>("pools", kOmit),
                            field<&M::Stats>("stats", kOmit),
                            field<&M::Databases>("dbs", kOmit),
                            field<&M::SCActive>("sc_active"),
                            field<&M::SCIdle>("sc_idle"),
                            field<&M::SCUsed>("sc_used"),
                            field<&M::SCMaxWait>("sc_maxwait"),
                            field<&M::CCActive>("cc_active"),
                            field<&M::CCWaiting>("cc_waiting"),
                            field<&M::CCIdle>("cc_idle"),
                            field<&M::CCUsed>("cc_used"),
                            field<&M::CCMaxWait>("cc_maxwait"),
                            field<&M::CCAvgWait>("cc_avgwait"),
                        }};
  return r;
}

// A pool is known by database and user together, since PgBouncer keeps a separate pool for each
// such pair. The "cl_" and "sv_" keys are its own column names for client and server connections.
// "maxwait" has no underscore, like "sc_maxwait" and "cc_maxwait" in PgBouncer.
const Record& json_record(const PgBouncerPool*) {
  using M = PgBouncerPool;
  static const Record r{"PgBouncerPool",
                        {
                            field<&M::Database>("db_name"),
                            field<&M::UserName>("user"),
                            field<&M::ClActive>("cl_active"),
                            field<&M::ClWaiting>("cl_waiting"),
                            field<&M::SvActive>("sv_active"),
                            field<&M::SvIdle>("sv_idle"),
                            field<&M::SvUsed>("sv_used"),
                            field<&M::SvTested>("sv_tested"),
                            field<&M::SvLogin>("sv_login"),
                            field<&M::MaxWait>("maxwait"),
                            field<&M::Mode>("pool_mode"),
                        }};
  return r;
}

// Seven measures are listed twice, first as "total_" and then as "avg_", so a new measure normally
// needs a row in both halves. The averages are PgBouncer's own, taken over its last statistics
// period; they can't be recomputed from the totals of a single snapshot, and so both are stored.
const Record& json_record(const PgBouncerStat*) {
  using M = PgBouncerStat;
  static const Record r{"PgBouncerStat",
                        {
                            field<&M::Database>("db_name"),
                            field<&M::TotalXactCount>("total_xact_count"),
                            field<&M::TotalQueryCount>("total_query_count"),
                            field<&M::TotalReceived>("total_received"),
                            field<&M::TotalSent>("total_sent"),
                            field<&M::TotalXactTime>("total_xact_time"),
                            field<&M::TotalQueryTime>("total_query_time"),
                            field<&M::TotalWaitTime>("total_wait_time"),
                            field<&M::AvgXactCount>("avg_xact_count"),
                            field<&M::AvgQueryCount>("avg_query_count"),
                            field<&M::AvgReceived>("avg_received"),
                            field<&M::AvgSent>("avg_sent"),
                            field<&M::AvgXactTime>("avg_xact_time"),
                            field<&M::AvgQueryTime>("avg_query_time"),
                            field<&M::AvgWaitTime>("avg_wait_time"),
                        }};
  return r;
}

// "db_name" is the name clients connect to and "srcdb_name" the database behind it; the two may
// differ, so don't match "db_name" against the server's databases without checking. User has the
// key "force_user", not "user" as in PgBouncerPool. MaxConn and CurrConn are written out as
// "max_connections" and "current_connections".
const Record& json_record(const PgBouncerDatabase*) {
  using M = PgBouncerDatabase;
  static const Record r{"PgBouncerDatabase",
                        {
                            field<&M::Database>("db_name"),
                            field<&M::Host>("host"),
                            field<&M::Port>("port"),
                            field<&M::SourceDatabase>("srcdb_name"),
                            field<&M::User>("force_user"),
                            field<&M::MaxConn>("max_connections"),
                            field<&M::CurrConn>("current_connections"),
                            field<&M::Paused>("paused"),
                            field<&M::Disabled>("disabled"),
                        }};
  return r;
}

// The util::json:: prefix is needed in these wrappers. An unqualified Decode would find the
// overload being defined as the exact match and call itself without end. The error from util::json
// comes back unchanged, so the caller has to check it before using out.
util::Error Decode(std::string_view json, Model& out) { return util::json::Decode(json, out); }
// Takes a std::string without a conversion to string_view in this namespace, and reaches
// util::json with the argument's own type.
util::Error Decode(const std::string& json, Model& out) { return util::json::Decode(json, out); }
// Makes calls with a string literal compile. A const char* converts equally well to string_view
// and to std::string, so with just the two overloads above such a call would be ambiguous.
util::Error Decode(const char* json, Model& out) { return util::json::Decode(json, out); }
// The counterpart of Decode. It returns the text directly and not a util::Result, so there is no
// error value for the caller to test.
std::string Encode(const Model& m) { return util::json::Encode(m); }

// The pointer leads into Databases itself. It is valid as long as the Model lives and the list is
// not changed; decoding into the same Model again may leave it dangling.
const Database* Model::DatabaseByOID(int64_t oid) const {
  // The loop variable has to be a reference: with a plain auto, &d would be the address of a copy
  // that ends with the iteration. For OIDs 1, 5 and 16384 a search for 5 stops at the second
  // entry.
  for (const auto& d : Databases)
    if (d.OID == oid) return &d;
  // Null is the normal answer for an unknown OID and for an empty list, so callers must test the
  // result before using it.
  return nullptr;
}

// Works like DatabaseByOID, on Roles, and the pointer has the same limits. PostgreSQL roles belong
// to the whole cluster, so the OID is enough and no database is asked for.
const Role* Model::RoleByOID(int64_t oid) const {
  // A linear search without an index: resolving 100 owners against 1000 roles may take 100000
  // comparisons. Code that does this in a loop may want a map of its own.
  for (const auto& r : Roles)
    if (r.OID == oid) return &r;
  // Reached when the role is not in the snapshot, for instance because it was dropped while an OID
  // that refers to it was kept elsewhere.
  return nullptr;
}

// Needs all three names, because "public.orders" can exist in several databases and "orders" in
// several schemas of one database. An empty argument is not a wildcard: it matches an entry whose
// field is empty too.
const Table* Model::TableByName(std::string_view db, std::string_view schema, std::string_view name) const {
  // The comparison is exact and case-sensitive. PostgreSQL folds unquoted names to lower case, so
  // a table created as Orders is stored as "orders", and a search for "Orders" misses it. The
  // names must come without quotes.
  for (const auto& t : Tables)
    if (t.DBName == db && t.SchemaName == schema && t.Name == name) return &t;
  // Null says that the snapshot has no such table, which is weaker than saying that the server has
  // none: CollectedDBs in Metadata hints at which databases were read.
  return nullptr;
}

// Compares the OID alone. When several entries have the same OID, the first in list order is
// returned; use TableByName when the database has to be part of the match.
const Table* Model::TableByOID(int64_t oid) const {
  for (const auto& t : Tables)
    if (t.OID == oid) return &t;
  // An empty Tables list ends here at once, so an OID taken from another record must not be
  // assumed to resolve.
  return nullptr;
}

// The table's name is not needed: in PostgreSQL an index lives in the schema of its table and its
// name is unique there, so database, schema and index name are enough.
const Index* Model::IndexByName(std::string_view db, std::string_view schema, std::string_view name) const {
  // The conditions run from left to right and stop at the first mismatch, so entries of other
  // databases cost a single string comparison. As in TableByName, case matters.
  for (const auto& i : Indexes)
    if (i.DBName == db && i.SchemaName == schema && i.Name == name) return &i;
  // No match gives null and not an error, as in the other lookups, so the five methods can be
  // checked in the same way.
  return nullptr;
}

}  // namespace statora
