/*
 * Pins down how ExtractMetrics turns a decoded statora Model into a flat list of samples, each a
 * qualifier, a metric id and a value. Most rules are in a table of cases: each one fills a fresh
 * Model, the result is cut down to the ids under test, and what is left must match in content and
 * order. Separate tests cover the null and the empty report, the order of the sections, and a full
 * report read from a fixture. A figure that cannot be worked out is expected to be absent rather
 * than zero, so missing samples matter as much as present ones.
 */
#include "db/metrics.h"

#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace db {
// Must stay in the namespace of ExtractedMetric, since GoogleTest finds it by argument-dependent
// lookup. Without it a failed comparison would not print readable samples.
void PrintTo(const ExtractedMetric& m, std::ostream* os) {
  *os << "{\"" << m.Qualifier1 << "\", " << m.MetricID << ", " << m.Value << "}";
}
}  // namespace db

namespace {

using db::ExtractedMetric;
using statora::Model;
using Samples = std::vector<ExtractedMetric>;

// The samples whose metric id is in ids, in emission order.
Samples only(const Samples& all, const std::set<int>& ids) {
  Samples out;
  for (const auto& m : all) {
    if (ids.count(m.MetricID)) out.push_back(m);
  }
  return out;
}

TEST(ExtractMetrics, NullReportGivesNothing) { EXPECT_TRUE(db::ExtractMetrics(nullptr).empty()); }

// Zero counters still give samples, while ratios and optional figures do not. Metric 1 is -1
// because it is next minus oldest minus one, here 0 - 0 - 1.
TEST(ExtractMetrics, EmptyReportGivesTheAlwaysPresentMetrics) {
  Model m;
  Samples want = {{"", 1, -1}, {"", 2, 0}, {"", 14, 0}, {"", 19, 0}, {"", 20, 0}, {"", 21, 0}, {"", 22, 0}};
  EXPECT_EQ(db::ExtractMetrics(&m), want);
}

struct Case {
  const char* name;
  std::function<void(Model&)> build;
  // An id listed here but absent from want asserts that the metric is not emitted. Ids left out of
  // the set are not checked at all by the case.
  std::set<int> ids;  // the metric ids the case looks at
  Samples want;
};

// The positions are passed in the order WAL travels: sent, write, flush, replay. Metrics 11, 12
// and 13 are the differences between neighbours in that order.
statora::ReplicationOut rep(std::string app, std::string addr, int64_t pid, std::string sent,
                            std::string write, std::string flush, std::string replay) {
  statora::ReplicationOut r;
  r.ApplicationName = std::move(app);
  r.ClientAddr = std::move(addr);
  r.PID = pid;
  r.SentLSN = std::move(sent);
  r.WriteLSN = std::move(write);
  r.FlushLSN = std::move(flush);
  r.ReplayLSN = std::move(replay);
  return r;
}

statora::Backend backend(std::string type, std::string event) {
  statora::Backend b;
  b.WaitEventType = std::move(type);
  b.WaitEvent = std::move(event);
  return b;
}

statora::Lock lock(std::string type, bool granted) {
  statora::Lock l;
  l.LockType = std::move(type);
  l.Granted = granted;
  return l;
}

// Builds the expected samples of metric 63: a total under the empty qualifier, then ten known lock
// types, all zero unless counts says otherwise. The order is the one ExtractMetrics must emit.
Samples zeroLocks(std::vector<std::pair<std::string, double>> counts = {}) {
  Samples s;
  for (const char* k : {"", "relation", "extend", "page", "tuple", "transactionid", "virtualxid",
                        "speculative token", "object", "userlock", "advisory"}) {
    s.push_back({k, 63, 0});
  }
  for (auto& [k, n] : counts) {
    // A known type is overwritten in place and keeps its position, while an unknown one goes to
    // the end of the list.
    bool found = false;
    for (auto& m : s) {
      if (m.Qualifier1 == k) {
        m.Value = n;
        found = true;
      }
    }
    if (!found) s.push_back({k, 63, n});
  }
  return s;
}

const Case kCases[] = {
    {"xid age and system figures",
     [](Model& m) {
       // 1000 - 400 - 1 = 599 for metric 1.
       m.NextXid = 1000;
       m.OldestXid = 400;
       // System is unset in a default Model and has to be filled before its fields can be written.
       // While it is unset, metrics 3 to 9 are not emitted.
       m.System = statora::SystemMetrics{};
       m.System->LoadAvg = 1.5;
       m.System->MemUsed = 4;
       m.System->MemFree = 5;
       m.System->MemBuffers = 6;
       m.System->MemCached = 7;
       m.System->SwapUsed = 8;
       m.System->SwapFree = 9;
     },
     {1, 3, 4, 5, 6, 7, 8, 9},
     {{"", 1, 599}, {"", 3, 1.5}, {"", 4, 4}, {"", 5, 5}, {"", 6, 6}, {"", 7, 7}, {"", 8, 8}, {"", 9, 9}}},
    {"standby behind with a replay time",
     [](Model& m) {
       // The byte lag is received minus replayed, 0x60, and the time lag is the report time minus
       // the last replay, 1000 - 970 = 30.
       m.Metadata.At = 1000;
       m.LastWALReceiveLSN = "0/3000060";
       m.LastWALReplayLSN = "0/3000000";
       m.LastXActReplayTimestamp = 970;
     },
     {10, 56},
     {{"", 10, 0x60}, {"", 56, 30}}},
    {"standby behind, replay time after the report time",
     [](Model& m) {
       // The replay time is 5 seconds ahead of the report, as clocks may differ, and the lag is
       // held at 0 instead of going to -5. The positions lie on either side of a 32-bit boundary
       // and still differ by 1.
       m.Metadata.At = 1000;
       m.LastWALReceiveLSN = "1/0";
       m.LastWALReplayLSN = "0/FFFFFFFF";
       m.LastXActReplayTimestamp = 1005;
     },
     {10, 56},
     {{"", 10, 1}, {"", 56, 0}}},
    {"standby behind without a replay time",
     [](Model& m) {
       // There are 8 bytes left to replay but no time to measure from, so metric 56 is left out
       // rather than reported as zero.
       m.LastWALReceiveLSN = "0/10";
       m.LastWALReplayLSN = "0/8";
     },
     {10, 56},
     {{"", 10, 8}}},
    {"standby caught up without a replay time",
     [](Model& m) {
       // With nothing left to replay the time lag is known to be 0, even without a replay time.
       m.LastWALReceiveLSN = "0/10";
       m.LastWALReplayLSN = "0/10";
     },
     {10, 56},
     {{"", 10, 0}, {"", 56, 0}}},
    {"standby replayed past received",
     [](Model& m) {
       // The difference would be -8, so the pair of positions is not usable and the time lag is
       // dropped with it, although a replay time is set.
       m.LastWALReceiveLSN = "0/8";
       m.LastWALReplayLSN = "0/10";
       m.LastXActReplayTimestamp = 5;
     },
     {10, 56},
     {}},
    {"primary", [](Model& m) { m.LastXActReplayTimestamp = 5; }, {10, 56}, {}},
    {"outgoing replications with distinct keys; a negative pair is left out",
     [](Model& m) {
       // For s1 each step is 0x10, or 16 bytes. For s2 sent minus write is negative, and the empty
       // flush position spoils both differences it takes part in, so s2 gives no sample.
       m.ReplicationOutgoing = {rep("s1", "10.0.0.1", 11, "0/40", "0/30", "0/20", "0/10"),
                                rep("s2", "10.0.0.2", 12, "0/40", "0/50", "", "0/10")};
     },
     {11, 12, 13},
     {{"s1@10.0.0.1", 11, 16}, {"s1@10.0.0.1", 12, 16}, {"s1@10.0.0.1", 13, 16}}},
    {"two replications with the same key: every key gets its pid",
     [](Model& m) {
       // The first two share application name and address, so the pid is added to tell them apart.
       // It is added to s2 as well, though its key is unique, so all keys of one report have the
       // same form.
       m.ReplicationOutgoing = {rep("s1", "10.0.0.1", 11, "0/1", "0/1", "0/1", "0/1"),
                                rep("s1", "10.0.0.1", 12, "0/2", "0/1", "0/1", "0/1"),
                                rep("s2", "", 13, "0/1", "0/1", "0/1", "0/0")};
     },
     {11, 12, 13},
     {{"s1@10.0.0.1#11", 11, 0},
      {"s1@10.0.0.1#11", 12, 0},
      {"s1@10.0.0.1#11", 13, 0},
      {"s1@10.0.0.1#12", 11, 1},
      {"s1@10.0.0.1#12", 12, 0},
      {"s1@10.0.0.1#12", 13, 0},
      {"s2@#13", 11, 0},
      {"s2@#13", 12, 0},
      {"s2@#13", 13, 1}}},
    {"background writer shares",
     [](Model& m) {
       // Metric 15 is the share of requested checkpoints, 1 of 3 + 1, or 25 percent. Metrics 16 to
       // 18 split the 50 + 30 + 20 buffers, and as these add up to 100 the shares equal the
       // counts.
       m.WALCount = 7;
       m.BGWriter.CheckpointsTimed = 3;
       m.BGWriter.CheckpointsRequested = 1;
       m.BGWriter.BuffersCheckpoint = 50;
       m.BGWriter.BuffersClean = 30;
       m.BGWriter.BuffersBackend = 20;
       m.BGWriter.MaxWrittenClean = 4;
       m.BGWriter.BuffersBackendFsync = 2;
     },
     {14, 15, 16, 17, 18, 19, 20},
     {{"", 14, 7}, {"", 15, 25}, {"", 16, 50}, {"", 17, 30}, {"", 18, 20}, {"", 19, 4}, {"", 20, 2}}},
    {"negative WAL count, no checkpoints, no buffers",
     [](Model& m) { m.WALCount = -1; },
     {14, 15, 16, 17, 18},
     {}},
    {"backends waiting for locks",
     [](Model& m) {
       // Metric 2 counts all five backends, including the one with no wait event.
       m.Backends = {backend("Lock", "relation"), backend("waiting", "waiting"), backend("waiting", ""),
                     backend("LWLock", "WALWrite"), backend("", "")};
     },
     {2, 21, 22},
     {{"", 2, 5}, {"", 21, 2}, {"", 22, 3}}},
    {"tablespaces",
     [](Model& m) {
       // Free figures are total minus used: 100 - 30 = 70 for the disk and 50 - 5 = 45 for the
       // inodes.
       statora::Tablespace a;
       a.Name = "pg_default";
       a.Size = 100;
       a.DiskUsed = 30;
       a.DiskTotal = 100;
       a.InodesUsed = 5;
       a.InodesTotal = 50;
       statora::Tablespace b;
       b.Name = "cold";
       // A size of -1 means unknown and gives no sample, whereas a size of 0 would still be
       // emitted, as the section order test shows.
       b.Size = -1;
       b.DiskUsed = 30;  // no total: no disk figures
       // An inode total without a used count gives no inode figures either, so this tablespace
       // adds nothing.
       b.InodesTotal = 9;
       m.Tablespaces = {a, b};
     },
     {23, 24, 25, 26, 27},
     {{"pg_default", 23, 100},
      {"pg_default", 24, 30},
      {"pg_default", 25, 70},
      {"pg_default", 26, 5},
      {"pg_default", 27, 45}}},
    {"databases in their own order",
     [](Model& m) {
       // Commits are 90 of 100 transactions, so metric 30 is 90, and cache hits are 3 of 4 blocks,
       // so metric 31 is 75. Inserts, updates and deletes of 1, 2 and 1 give shares of 25, 50 and
       // 25. Metrics 57 and 58 come before 30 in the output.
       statora::Database d;
       d.Name = "shop";
       d.AgeDatFrozenXid = 1000;
       d.NumBackends = 3;
       d.XactCommit = 90;
       d.XactRollback = 10;
       d.BlksHit = 3;
       d.BlksRead = 1;
       d.TupInserted = 1;
       d.TupUpdated = 2;
       d.TupDeleted = 1;
       d.Size = 8192;
       d.Deadlocks = 4;
       d.Conflicts = 5;
       // With no transactions, blocks or row changes the percentages would divide by zero, so they
       // are left out. The plain counters are still sent as 0.
       statora::Database idle;
       idle.Name = "idle";
       idle.Size = -1;
       m.Databases = {d, idle};
     },
     {28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 57, 58},
     {{"shop", 28, 1000}, {"shop", 29, 3},  {"shop", 57, 90}, {"shop", 58, 10}, {"shop", 30, 90},
      {"shop", 31, 75},   {"shop", 32, 25}, {"shop", 33, 50}, {"shop", 34, 25}, {"shop", 35, 8192},
      {"shop", 36, 4},    {"shop", 37, 5},  {"idle", 28, 0},  {"idle", 29, 0},  {"idle", 57, 0},
      {"idle", 58, 0},    {"idle", 36, 0},  {"idle", 37, 0}}},
    {"tables; one without a schema name is skipped",
     [](Model& m) {
       statora::Table t;
       t.DBName = "shop";
       t.SchemaName = "public";
       t.Name = "orders";
       // The 2 + 4 + 2 = 8 row changes give 25, 50 and 25 percent for metrics 41 to 43. Metric 44
       // is the share of updates that were HOT, 1 of 4.
       t.NModSinceAnalyze = 1;
       t.NLiveTup = 2;
       t.NDeadTup = 3;
       t.NTupIns = 2;
       t.NTupUpd = 4;
       t.NTupDel = 2;
       t.NTupHotUpd = 1;
       t.SeqScan = 6;
       t.IdxScan = 7;
       t.Size = 800;
       t.Bloat = 80;
       // Metric 49 adds heap, toast and toast index blocks: 6 hits against 2 reads is 75 percent.
       // The much larger index figures go into metric 50 alone, 900 of 1000, so mixing them up
       // would show.
       t.HeapBlksHit = 3;
       t.ToastBlksHit = 2;
       t.TidxBlksHit = 1;
       t.HeapBlksRead = 1;
       t.ToastBlksRead = 1;
       t.TidxBlksRead = 0;
       t.IdxBlksHit = 900;  // index blocks are not part of 49
       t.IdxBlksRead = 100;
       // No activity, size and bloat unknown: only the five plain counters remain.
       statora::Table bare;
       bare.DBName = "shop";
       bare.SchemaName = "s";
       bare.Name = "empty";
       bare.Size = -1;
       bare.Bloat = -1;
       // Copied after t is filled, so only the missing schema name can be the reason it is
       // skipped.
       statora::Table noschema = t;
       noschema.SchemaName = "";
       m.Tables = {t, noschema, bare};
     },
     {38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50},
     {{"shop.public.orders", 38, 1},  {"shop.public.orders", 39, 2},  {"shop.public.orders", 40, 3},
      {"shop.public.orders", 41, 25}, {"shop.public.orders", 42, 50}, {"shop.public.orders", 43, 25},
      {"shop.public.orders", 44, 25}, {"shop.public.orders", 45, 6},  {"shop.public.orders", 46, 7},
      {"shop.public.orders", 47, 800}, {"shop.public.orders", 48, 80}, {"shop.public.orders", 49, 75},
      {"shop.public.orders", 50, 90}, {"shop.s.empty", 38, 0},        {"shop.s.empty", 39, 0},
      {"shop.s.empty", 40, 0},        {"shop.s.empty", 45, 0},        {"shop.s.empty", 46, 0}}},
    {"indexes by their own name",
     [](Model& m) {
       statora::Index x;
       x.DBName = "shop";
       x.SchemaName = "public";
       x.TableName = "orders";
       x.Name = "orders_pkey";
       // One hit against three reads is 25 percent. Metrics 52 and 53 are averages per scan: 10 /
       // 4 = 2.5 and 6 / 4 = 1.5.
       x.IdxBlksHit = 1;
       x.IdxBlksRead = 3;
       x.IdxScan = 4;
       x.IdxTupRead = 10;
       x.IdxTupFetch = 6;
       x.Size = 64;
       // Zero bloat is a real measurement and is emitted, unlike the -1 further down.
       x.Bloat = 0;
       // Without blocks or scans there is nothing to divide by, and size and bloat are unknown, so
       // this index gives no sample at all.
       statora::Index unused = x;
       unused.Name = "orders_idx";
       unused.IdxBlksHit = 0;
       unused.IdxBlksRead = 0;
       unused.IdxScan = 0;
       unused.Size = -1;
       unused.Bloat = -1;
       // Complete except for the database name, which is enough to skip it.
       statora::Index nodb = x;
       nodb.DBName = "";
       m.Indexes = {x, unused, nodb};
     },
     {51, 52, 53, 54, 55},
     {{"shop.public.orders_pkey", 51, 25},
      {"shop.public.orders_pkey", 52, 2.5},
      {"shop.public.orders_pkey", 53, 1.5},
      {"shop.public.orders_pkey", 54, 64},
      {"shop.public.orders_pkey", 55, 0}}},
    {"statements: the first of a repeated query wins",
     [](Model& m) {
       auto st = [](std::string db, int64_t qid, int64_t calls, int64_t rows, double total) {
         statora::Statement s;
         s.DBName = std::move(db);
         s.QueryID = qid;
         s.Calls = calls;
         s.Rows = rows;
         s.TotalTime = total;
         return s;
       };
       // The second shop entry is dropped whole: its 99s are neither added nor used instead of the
       // first. A query id of 0 or an empty database name also drops an entry. The crm entry
       // stays, because the key holds both database and query id.
       m.Statements = {st("shop", -42, 10, 20, 1.25), st("shop", -42, 99, 99, 99), st("shop", 0, 1, 1, 1),
                       st("", 7, 1, 1, 1), st("crm", -42, 3, 4, 0.5)};
     },
     {59, 60, 61},
     {{"shop/-42", 59, 10}, {"shop/-42", 61, 20}, {"shop/-42", 60, 1.25},
      {"crm/-42", 59, 3},   {"crm/-42", 61, 4},   {"crm/-42", 60, 0.5}}},
    {"no locks: no lock metrics", [](Model&) {}, {62, 63}, {}},
    {"all locks granted: eleven zero tallies",
     [](Model& m) { m.Locks = {lock("relation", true), lock("virtualxid", true)}; },
     {62, 63},
     [] {
       // Metric 62 counts granted locks, both of them here. Once a report has any lock, all eleven
       // rows of metric 63 follow, even if nothing waits.
       Samples s = {{"", 62, 2}};
       for (auto& x : zeroLocks()) s.push_back(x);
       return s;
     }()},
    {"waiting locks of a listed and an unlisted type",
     [](Model& m) {
       // Three locks are not granted: two advisory and one of a type outside the fixed list, which
       // gets its own row at the end. The granted relation lock counts in metric 62 and leaves its
       // row in 63 at zero.
       m.Locks = {lock("advisory", false), lock("relation", true), lock("advisory", false),
                  lock("frobnicate", false)};
     },
     {62, 63},
     [] {
       Samples s = {{"", 62, 1}};
       for (auto& x : zeroLocks({{"", 3}, {"advisory", 2}, {"frobnicate", 1}})) s.push_back(x);
       return s;
     }()},
};

TEST(ExtractMetrics, Table) {
  for (const auto& c : kCases) {
    Model m;
    c.build(m);
    EXPECT_EQ(only(db::ExtractMetrics(&m), c.ids), c.want) << c.name;
  }
}

// Sections come in the fixed order: server-wide, standby, replication,
// server-wide again, tablespaces, databases, tables, indexes, statements, locks.
TEST(ExtractMetrics, SectionOrder) {
  // One entry of each kind is enough, and a second one would make its group of ids appear again in
  // the list.
  Model m;
  m.System = statora::SystemMetrics{};
  // Equal positions are the simplest way to get both standby metrics, since a lag of zero needs no
  // replay time.
  m.LastWALReceiveLSN = m.LastWALReplayLSN = "0/1";
  m.ReplicationOutgoing = {rep("a", "b", 1, "0/1", "0/1", "0/1", "0/1")};
  m.Tablespaces.emplace_back().Name = "t";
  m.Databases.emplace_back().Name = "d";
  auto& t = m.Tables.emplace_back();
  // All three name parts must be set, or the entry would be skipped; the index below needs the
  // same.
  t.DBName = t.SchemaName = t.Name = "x";
  auto& x = m.Indexes.emplace_back();
  x.DBName = x.SchemaName = x.Name = "x";
  auto& s = m.Statements.emplace_back();
  s.DBName = "d";
  // Must not be 0, as a statement without a query id is left out.
  s.QueryID = 1;
  m.Locks.push_back(lock("relation", true));

  std::vector<int> ids;
  for (const auto& e : db::ExtractMetrics(&m)) {
    // Only a run of equal ids is merged, so the eleven rows of metric 63 count once, while an id
    // that came back later in the list would still show.
    if (ids.empty() || ids.back() != e.MetricID) ids.push_back(e.MetricID);
  }
  // Ids missing here, such as 15 to 18, 30 to 34 and 41 to 44, are ratios with nothing to divide
  // by in this nearly empty report. The list is not sorted: 56 follows 10, 57 and 58 come before
  // 35, and 61 comes before 60.
  std::vector<int> want = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 56, 11, 12, 13, 14, 19, 20, 21, 22,
                           23, 28, 29, 57, 58, 35, 36, 37, 38, 39, 40, 45, 46, 47, 48, 54, 55, 59,
                           61, 60, 62, 63};
  EXPECT_EQ(ids, want);
}

// A file that cannot be opened gives an empty string and no error here, so a wrong path only shows
// up in the caller's checks.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A realistic report names every (qualifier, metric) pair once and uses only
// the ids 1..63.
TEST(ExtractMetrics, FixtureSamplesAreDistinct) {
  Model m;
  ASSERT_TRUE(statora::Decode(readFixture("report.json"), m).ok());
  auto samples = db::ExtractMetrics(&m);
  // Keeps the loop below from passing on a nearly empty list and makes front() valid.
  ASSERT_GT(samples.size(), 20u);
  std::set<std::pair<std::string, int>> seen;
  for (const auto& s : samples) {
    EXPECT_GE(s.MetricID, 1);
    EXPECT_LE(s.MetricID, 63);
    // A repeated pair would mean two samples for one series at one time, which the unique key on
    // the stored time series refuses.
    EXPECT_TRUE(seen.insert({s.Qualifier1, s.MetricID}).second) << s.Qualifier1 << " " << s.MetricID;
  }
  // Metric 1 always comes first; the terms are next transaction id, oldest one, and one more,
  // giving 1045233.
  EXPECT_EQ(samples.front(), (ExtractedMetric{"", 1, 1045782.0 - 548 - 1}));
}

}  // namespace
