// Decoding and re-encoding of a large report, beside the raw parse speed of
// simdjson on the same bytes. Prints MB/s (1 MB = 10^6 bytes).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <simdjson.h>

#include "statora/model.h"

namespace {

// Builds the report from constants and loop counters alone, with no clock or random numbers, so
// every run encodes the same bytes and figures from different runs can be compared.
statora::Model MakeReport() {
  statora::Model m;
  m.Metadata.Version = "1.5";
  m.Metadata.At = 1718281500;
  m.Metadata.CollectedDBs = {"shop", "billing", "analytics"};
  m.SystemIdentifier = "7312345678901234567";
  m.WALLSN = "3/1C0001F8";
  m.BGWriter.CheckpointsTimed = 1520;
  m.BGWriter.CheckpointWriteTime = 912345.5;
  // The lists below pick their database with i % 3 from this array, and the statements' DBOID
  // follows the same order: 16386 is "shop", 16387 "billing", 16388 "analytics".
  const char* dbs[] = {"shop", "billing", "analytics"};
  for (int i = 0; i < 3; ++i) {
    statora::Database d;
    d.OID = 16386 + i;
    d.Name = dbs[i];
    d.XactCommit = 88231090 + i;
    d.BlksHit = 998812234;
    d.BlkReadTime = 12345.678;
    // 20 GiB, a value that does not fit in 32 bits.
    d.Size = 21474836480;
    m.Databases.push_back(d);
  }
  for (int i = 0; i < 50; ++i) {
    statora::Role r;
    r.OID = 16384 + i;
    r.Name = "role_" + std::to_string(i);
    r.Rolcanlogin = i % 2 == 0;
    r.Rolconnlimit = -1;
    r.MemberOf = {"readers", "writers"};
    m.Roles.push_back(r);
  }
  for (int i = 0; i < 500; ++i) {
    statora::Backend b;
    b.DBName = dbs[i % 3];
    b.RoleName = "app";
    b.ApplicationName = "api-" + std::to_string(i % 7);
    b.PID = 5000 + i;
    b.ClientAddr = "10.0.1." + std::to_string(i % 250);
    b.BackendStart = 1718270000 + i;
    b.XactStart = 1718281400;
    b.QueryStart = 1718281401;
    b.StateChange = 1718281401;
    // Type and event are chosen by the same condition, so they stay paired: every tenth backend
    // waits on a lock, the others on the client.
    b.WaitEventType = i % 10 == 0 ? "Lock" : "Client";
    b.WaitEvent = i % 10 == 0 ? "transactionid" : "ClientRead";
    b.State = i % 3 == 0 ? "active" : "idle";
    b.BackendXid = 1045775 + i;
    // The number at the end makes each query text different, so no two backends carry the same
    // string.
    b.Query = "SELECT o.id, o.status FROM orders o WHERE o.customer_id = $1 AND o.created_at > $2 -- " +
              std::to_string(i);
    m.Backends.push_back(b);
  }
  for (int i = 0; i < 5000; ++i) {
    statora::Table t;
    // Tables take the OIDs 20000 to 24999, which the indexes below refer to; the indexes' own
    // start at 40000, clear of that range.
    t.OID = 20000 + i;
    t.DBName = dbs[i % 3];
    t.SchemaName = i % 4 == 0 ? "audit" : "public";
    t.Name = "table_" + std::to_string(i);
    t.SeqScan = 12 + i;
    t.SeqTupRead = 9000000 + i;
    t.IdxScan = 88123 * (i % 13);
    t.IdxTupFetch = 90123;
    t.NTupIns = 900000;
    t.NTupUpd = 12000;
    t.NTupDel = 100;
    t.NTupHotUpd = 11000;
    t.NLiveTup = 5400000 + i;
    t.NDeadTup = 120044;
    t.NModSinceAnalyze = 4000;
    t.LastAutovacuum = 1718200000;
    t.LastAutoanalyze = 1718250000;
    t.AutovacuumCount = 31;
    t.AutoanalyzeCount = 40;
    t.HeapBlksRead = 90001;
    t.HeapBlksHit = 9000123;
    t.IdxBlksRead = 3001;
    t.IdxBlksHit = 800123;
    t.Size = 737280000 + i;
    t.Bloat = 73728000;
    t.RelKind = "r";
    t.RelPersistence = "p";
    t.RelNAtts = 6 + i % 20;
    t.AgeRelFrozenXid = 1040000;
    t.TablespaceName = i % 5 == 0 ? "fast" : "";
    m.Tables.push_back(t);
  }
  for (int i = 0; i < 10000; ++i) {
    statora::Index x;
    x.OID = 40000 + i;
    x.DBName = dbs[i % 3];
    x.SchemaName = "public";
    // i / 2 gives each table two indexes, the even i its primary key. For i = 7 the table is
    // 20003, "table_3", and the index "table_3_created_at_idx".
    x.TableOID = 20000 + i / 2;
    x.TableName = "table_" + std::to_string(i / 2);
    x.Name = "table_" + std::to_string(i / 2) + (i % 2 ? "_created_at_idx" : "_pkey");
    x.IdxScan = 88123 * (i % 7);
    x.IdxTupRead = 90200;
    x.IdxTupFetch = 90123;
    x.IdxBlksRead = 3001;
    x.IdxBlksHit = 800123;
    x.Size = 121561088;
    x.Bloat = 1048576;
    x.RelNAtts = 1;
    x.AMName = "btree";
    m.Indexes.push_back(x);
  }
  for (int i = 0; i < 2000; ++i) {
    statora::Statement s;
    s.UserOID = 16384;
    s.UserName = "app";
    s.DBOID = 16386 + i % 3;
    s.DBName = dbs[i % 3];
    // Large negative ids of 19 digits, each different. The product stays below 16 million, well
    // within int.
    s.QueryID = -4620131417120823123 + i * 7919;
    s.Query = "UPDATE orders SET status = $1, updated_at = now() WHERE id = $2 AND tenant = $3 /* " +
              std::to_string(i) + " */";
    s.Calls = 912000 + i;
    s.TotalTime = 1820123.75 + i;
    s.MinTime = 0.05;
    s.MaxTime = 4021.5;
    s.StddevTime = 12.25;
    s.Rows = 912000;
    s.SharedBlksHit = 90122345;
    s.SharedBlksRead = 12001;
    s.SharedBlksDirtied = 900123;
    s.SharedBlksWritten = 2000;
    s.BlkReadTime = 1200.5;
    m.Statements.push_back(s);
  }
  for (int i = 0; i < 300; ++i) {
    statora::Setting st;
    st.Setting = std::to_string(i * 16);
    st.BootVal = "16";
    st.Source = i % 2 ? "default" : "configuration file";
    m.Settings["setting_" + std::to_string(i)] = st;
  }
  return m;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process: fresh pages are slow to fault in on
  // some virtual machines, which would measure the kernel instead of the code.
  // "--os-memory" leaves the allocator's defaults.
  bool keep = !(argc > 2 && std::string(argv[2]) == "--os-memory");
  // The flag is looked for only in argv[2], so a round count must come before it, as in
  // "report_bench 20 --os-memory".
  if (keep) {
    // Blocks under 32 MiB now come from the heap instead of their own mappings, and the heap is
    // handed back only once more than 1 GiB lies free at its top. This must come before the report
    // is built to cover its allocations too.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  // atoi gives 0 for text that is not a number; at least one round keeps the divisions below
  // meaningful.
  if (rounds < 1) rounds = 1;
  std::string json = statora::Encode(MakeReport());
  // simdjson may read past the end of its input. With the spare capacity reserved it parses the
  // string in place; without it each parse would first copy the text, and the raw figure would
  // include that copy.
  json.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  const double mb = json.size() / 1e6;
  std::printf("report: %.2f MB, 5000 tables, 10000 indexes, 2000 statements, 500 backends; %d rounds%s\n", mb,
              rounds, keep ? "" : " (allocator defaults)");

  // Each phase runs once unmeasured before its timed rounds, so that every
  // one is timed warm: the parser's buffers sized, the allocator's arenas and
  // the caches filled.
  simdjson::dom::parser parser;
  // Gathers something from every result so that the compiler cannot drop the work as unused.
  size_t sink = 0;
  statora::Model decoded;
  if (auto err = statora::Decode(json, decoded); !err.ok()) {
    std::fprintf(stderr, "decode failed: %s\n", err.message().c_str());
    return 1;
  }
  // Matching bytes show that decoding loses nothing Encode writes. They also mean each encode
  // produces mb megabytes, so one size serves for all four speeds.
  if (statora::Encode(decoded) != json) {
    std::fprintf(stderr, "re-encoded text differs\n");
    return 1;
  }
  bool failed = false;
  auto timed = [&](auto&& once) {
    once();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) once();
    return Seconds(std::chrono::steady_clock::now() - t0);
  };
  // The parser is shared by all rounds and keeps its buffers, so this is the speed of repeated
  // parsing.
  const double raw = timed([&] {
    simdjson::dom::element doc;
    if (parser.parse(json).get(doc)) failed = true;
    sink += doc.is_object();
  });
  // A new Model each round puts its allocation and destruction into the decode time.
  const double dec = timed([&] {
    statora::Model m;
    if (!statora::Decode(json, m).ok()) failed = true;
    sink += m.Tables.size();
  });
  const double enc = timed([&] { sink += statora::Encode(decoded).size(); });
  const double both = timed([&] {
    statora::Model r;
    if (!statora::Decode(json, r).ok()) failed = true;
    sink += statora::Encode(r).size();
  });
  // The lambdas can only set a flag, so failures are checked once here, before any speed is
  // printed.
  if (failed) {
    std::fprintf(stderr, "a timed round failed\n");
    return 1;
  }

  // Ratios are times over the raw parse's: 2.0x takes twice as long.
  std::printf("simdjson DOM parse only : %8.1f MB/s\n", mb * rounds / raw);
  // For a 5 MB report, 20 rounds in 0.5 s give 200.0 MB/s; with a raw parse time of 0.1 s the
  // ratio is 5.00x.
  std::printf("decode into Model       : %8.1f MB/s  %5.2fx raw parse\n", mb * rounds / dec, dec / raw);
  std::printf("encode Model            : %8.1f MB/s  %5.2fx raw parse\n", mb * rounds / enc, enc / raw);
  std::printf("decode + re-encode      : %8.1f MB/s  %5.2fx raw parse\n", mb * rounds / both, both / raw);
  // The status is 0 when sink is not zero, which also makes its value count as used.
  return sink == 0;
}
