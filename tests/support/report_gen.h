// Realistic reports of a chosen size for storage tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "statora/model.h"

namespace testsupport {

// A statement of a report: its database, query id, user and text.
inline statora::Statement reportStatement(const std::string& db, int64_t queryID, const std::string& user,
                                          const std::string& query) {
  statora::Statement s;
  s.DBName = db;
  s.QueryID = queryID;
  s.UserName = user;
  s.Query = query;
  return s;
}

// How many of each object a report holds. databases must be at least 1 when there are tables,
// indexes or statements, because their database is chosen modulo that count.
struct ReportShape {
  int databases = 3;
  int tables = 25;
  int indexes = 20;
  int statements = 10;
};

// About 55,000 samples (ExtractMetrics), about 10,000 and about 500.
inline constexpr ReportShape kHugeReport{16, 2800, 2800, 1600};
// The values follow the field order of ReportShape: databases, tables, indexes, statements.
inline constexpr ReportShape kLargeReport{8, 500, 500, 280};
inline constexpr ReportShape kSmallReport{3, 25, 20, 10};

// A primary with two standbys, system figures, one tablespace, the given
// numbers of databases, tables, indexes and statements, and a few locks.
// Every object has distinct names, so every sample has its own series; `seq`
// varies the counters and moves the collection time by 60 s per step.
inline std::shared_ptr<statora::Model> MakeReport(const ReportShape& shape, int64_t at, int seq = 0) {
  auto m = std::make_shared<statora::Model>();
  // Starts at 1, so counters scaled by k are above zero in the first report too. Being 64-bit, it
  // also keeps the products below in 64-bit arithmetic.
  int64_t k = seq + 1;
  m->Metadata.Version = "1.5";
  m->Metadata.At = at + 60 * seq;
  // Gives 1000100 at seq 0 and 1000200 at seq 1; OldestXid stays fixed, so the distance between
  // them grows by 100 per step.
  m->NextXid = 1000000 + 100 * k;
  m->OldestXid = 548;
  m->WALCount = 27;
  m->BGWriter.CheckpointsTimed = 100 + k;
  m->BGWriter.CheckpointsRequested = 5;
  m->BGWriter.BuffersCheckpoint = 5000 * k;
  m->BGWriter.BuffersClean = 300 * k;
  m->BGWriter.BuffersBackend = 200 * k;
  // System must hold a value before the lines below write through it.
  m->System = statora::SystemMetrics{};
  m->System->LoadAvg = 0.5 + 0.01 * seq;
  // The cast comes before the shift because 3 << 30 (3 GiB) does not fit a 32-bit int.
  m->System->MemUsed = int64_t{3} << 30;
  m->System->MemFree = int64_t{1} << 30;
  m->System->MemBuffers = int64_t{1} << 28;
  m->System->MemCached = int64_t{2} << 30;
  m->System->SwapFree = int64_t{1} << 30;
  for (int i = 0; i < 2; ++i) {
    statora::ReplicationOut r;
    r.ApplicationName = fmt::format("standby{}", i);
    r.ClientAddr = fmt::format("10.0.0.{}", 10 + i);
    r.PID = 4000 + i;
    // At seq 0 this is 3/1C0002F8, which is 0x2F8 (760) bytes past the fixed flush position. Each
    // step adds 256 bytes, so the flush and replay lag grow with seq, while write always equals
    // sent.
    r.SentLSN = fmt::format("3/{:X}", 0x1C0001F8 + k * 0x100);
    r.WriteLSN = r.SentLSN;
    r.FlushLSN = "3/1C000000";
    r.ReplayLSN = "3/1BFFFF00";
    m->ReplicationOutgoing.push_back(r);
  }
  statora::Tablespace ts;
  ts.Name = "pg_default";
  ts.Size = int64_t{40} << 30;
  ts.DiskUsed = int64_t{60} << 30;
  ts.DiskTotal = int64_t{200} << 30;
  ts.InodesUsed = 120000;
  ts.InodesTotal = 6000000;
  m->Tablespaces.push_back(ts);
  m->Backends.set_present();
  for (int i = 0; i < 12; ++i) {
    statora::Backend b;
    b.PID = 5000 + i;
    b.DBName = "db0";
    // Backends 5000 to 5002 are active and the other nine idle; the last active one is given a
    // lock wait below.
    b.State = i < 3 ? "active" : "idle";
    b.Query = "SELECT 1";
    if (i == 2) {
      b.WaitEventType = "Lock";
      b.WaitEvent = "transactionid";
    }
    m->Backends.push_back(b);
  }
  for (int d = 0; d < shape.databases; ++d) {
    statora::Database db;
    db.OID = 16384 + d;
    db.Name = fmt::format("db{}", d);
    db.AgeDatFrozenXid = 200000 + d;
    db.NumBackends = 4;
    db.XactCommit = 1000000 * k + d;
    db.XactRollback = 120 * k;
    db.BlksRead = 40000 * k;
    db.BlksHit = 9000000 * k;
    db.TupInserted = 50000 * k;
    db.TupUpdated = 20000 * k;
    db.TupDeleted = 3000 * k;
    db.Size = int64_t{5} << 30;
    m->Databases.push_back(db);
  }
  // Deals objects out to the databases in turn: with 3 databases, item 4 belongs to db1.
  auto dbOf = [&](int i) { return fmt::format("db{}", i % shape.databases); };
  for (int t = 0; t < shape.tables; ++t) {
    statora::Table tb;
    tb.OID = 20000 + t;
    tb.DBName = dbOf(t);
    tb.SchemaName = "public";
    tb.Name = fmt::format("table_{:04}", t);
    // Adding t tells the tables apart while the growth per step stays equal: table 3 shows 13, 23
    // and 33 for seq 0, 1 and 2.
    tb.SeqScan = 10 * k + t;
    tb.IdxScan = 1000 * k + t;
    tb.NTupIns = 500 * k + t;
    tb.NTupUpd = 200 * k;
    tb.NTupDel = 10 * k;
    tb.NTupHotUpd = 150 * k;
    tb.NLiveTup = 100000 + t;
    tb.NDeadTup = 300 + t;
    tb.NModSinceAnalyze = 40 + t;
    tb.HeapBlksRead = 100 * k;
    tb.HeapBlksHit = 90000 * k;
    tb.IdxBlksRead = 20 * k;
    tb.IdxBlksHit = 30000 * k;
    tb.ToastBlksRead = 1;
    tb.ToastBlksHit = 10;
    // Sizes are whole multiples of 8192 bytes. Table 8 gets 108 of them (884736 bytes) and, from 8
    // % 7, a bloat of one; tables 0, 7, 14 and so on have none.
    tb.Size = 8192 * (100 + t);
    tb.Bloat = 8192 * (t % 7);
    tb.RelKind = "r";
    tb.RelPersistence = "p";
    m->Tables.push_back(tb);
  }
  for (int i = 0; i < shape.indexes; ++i) {
    statora::Index ix;
    ix.OID = 40000 + i;
    ix.DBName = dbOf(i);
    ix.SchemaName = "public";
    // Uses the same OID and name pattern as the table loop, wrapping round when there are more
    // indexes than tables. The fallback to 1 avoids a modulo by zero when the shape has no tables.
    // An index is sure to share its table's database only while indexes does not exceed tables, as
    // in the shapes above.
    ix.TableOID = 20000 + i % (shape.tables ? shape.tables : 1);
    ix.TableName = fmt::format("table_{:04}", i % (shape.tables ? shape.tables : 1));
    ix.Name = fmt::format("index_{:04}", i);
    ix.IdxScan = 700 * k + i;
    ix.IdxTupRead = 900 * k;
    ix.IdxTupFetch = 800 * k;
    ix.IdxBlksRead = 10 * k;
    ix.IdxBlksHit = 9000 * k;
    ix.Size = 8192 * (20 + i);
    ix.Bloat = 0;
    ix.AMName = "btree";
    m->Indexes.push_back(ix);
  }
  for (int s = 0; s < shape.statements; ++s) {
    statora::Statement st;
    st.DBName = dbOf(s);
    st.UserName = "app";
    // Fits a signed 64-bit integer but lies far above 2^53, so neighbouring ids stay distinct only
    // if they are never passed through a double.
    st.QueryID = 7000000000000000000 + s;
    st.Query = fmt::format("SELECT * FROM table_{:04} WHERE id = $1", s % (shape.tables ? shape.tables : 1));
    st.Calls = 1000 * k + s;
    // Statement 4 has 16.5 at seq 0 and 29 at seq 1, so every statement gains 12.5 per step.
    st.TotalTime = 12.5 * static_cast<double>(k) + s;
    st.Rows = 1000 * k;
    m->Statements.push_back(st);
  }
  for (int i = 0; i < 6; ++i) {
    statora::Lock l;
    // The first five locks are granted and name relations 20000 to 20004, the OIDs of the first
    // five tables if the shape has that many. The sixth waits on a transaction id, so it has no
    // relation and its OID is 0. The PIDs are those of the first six backends above.
    l.LockType = i == 5 ? "transactionid" : "relation";
    l.DBName = "db0";
    l.PID = 5000 + i;
    l.Mode = i == 5 ? "ShareLock" : "AccessShareLock";
    l.Granted = i != 5;
    l.RelationOID = i == 5 ? 0 : 20000 + i;
    m->Locks.push_back(l);
  }
  return m;
}

}  // namespace testsupport
