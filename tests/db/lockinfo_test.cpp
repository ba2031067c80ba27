/*
 * Follows the table of waiting lock requests from a report to a file and back. GetBlockers derives
 * it from a report, EncodeBlockerInfo gives its JSON, storeLockInfo writes that gzipped under the
 * server's id and the report's time, and readLockInfo reads it again. The first tests call these
 * functions directly on temporary directories, and the LockInfoDBTest ones go through InsertReport
 * and GetLockInfo. waitersReport and wantWaiters belong together as input and expected result, so
 * a change to one needs a change to the other.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/lockinfo.h"
#include "db/maindb.h"
#include "support/logcap.h"
#include "support/maindb.h"
#include "support/process.h"
#include "util/files.h"
#include "util/web/json.h"
#include "util/web/middleware.h"

namespace {

using db::BlockerInfo;
using db::LockBlocker;
using db::LockWaiter;

constexpr int64_t kAt = 1718281500;  // 2024-06-13 12:25:00 UTC

statora::Backend backend(int64_t pid, const std::string& role) {
  statora::Backend b;
  b.PID = pid;
  b.RoleName = role;
  b.ApplicationName = "app" + std::to_string(pid);
  b.ClientAddr = "10.0.0." + std::to_string(pid);
  b.StateChange = 1000 + pid;
  b.Query = "query " + std::to_string(pid);
  return b;
}

// By default the lock is not granted, which makes it a waiting request.
statora::Lock lock(int64_t pid, const std::string& db, const std::string& type, int64_t rel, bool granted = false) {
  statora::Lock l;
  l.PID = pid;
  l.DBName = db;
  l.LockType = type;
  l.Mode = "ExclusiveLock";
  l.RelationOID = rel;
  l.Granted = granted;
  return l;
}

// Waiters of every kind the lock list can hold.
statora::Model waitersReport(int64_t at = kAt) {
  statora::Model m;
  m.Metadata.At = at;
  // Pids 77, 98 and 99 are used below without a backend here, which is what makes them unknown as
  // waiter or blocker.
  for (int64_t pid : {10, 12, 13, 14, 15, 16, 20, 30}) m.Backends.push_back(backend(pid, "r" + std::to_string(pid)));
  statora::Table other;  // the same object id in another database, listed first
  other.OID = 100;
  other.DBName = "d2";
  other.SchemaName = "public";
  other.Name = "elsewhere";
  statora::Table t = other;
  t.DBName = "d1";
  t.Name = "t";
  m.Tables = {other, t};
  statora::Index ix;
  ix.OID = 200;
  ix.DBName = "d1";
  ix.SchemaName = "public";
  ix.TableName = "t";
  ix.Name = "t_pkey";
  m.Indexes = {ix};
  m.Locks = {
      lock(10, "d1", "relation", 100),         // two of three blockers have backends
      lock(20, "d1", "relation", 100, true),   // granted
      lock(77, "d1", "relation", 100),         // waiter without backend
      lock(12, "d2", "transactionid", 0),      // no relation
      lock(13, "d1", "relation", 200),         // an index
      lock(14, "d1", "relation", 100),         // no blocking list
      lock(15, "d1", "relation", 100),         // empty blocking list
      lock(16, "d1", "relation", 100),         // no blocker has a backend
      lock(30, "d3", "relation", 100),         // the object id names nothing in d3
  };
  // Maps a waiting pid to the pids that block it. For 10 the unknown 99 must drop out and leave 20
  // and 30. For 16 nothing is left, so that waiter disappears as well.
  m.BlockingPIDs = {{10, {20, 99, 30}}, {77, {20}}, {12, {20}}, {13, {30}}, {15, {}}, {16, {98}}, {30, {10}}};
  // Marks the empty list of 15 as present in the report, which sets it apart from 14, which has no
  // list at all.
  m.BlockingPIDs[15].set_present();
  return m;
}

// The lock and relation are those of the waiting request and not something the blocker holds: 20
// appears under 12 with a transactionid lock that the report never lists for it.
LockBlocker blocker(int64_t pid, const std::string& lock, const std::string& rel) {
  return {pid, "r" + std::to_string(pid), "app" + std::to_string(pid), "10.0.0." + std::to_string(pid), lock, rel,
          "query " + std::to_string(pid)};
}
LockWaiter waiter(int64_t pid, std::vector<LockBlocker> bs) {
  return {pid, "r" + std::to_string(pid), "app" + std::to_string(pid), "10.0.0." + std::to_string(pid), 1000 + pid,
          "query " + std::to_string(pid), std::move(bs)};
}

// Waiters are grouped by the database of their lock. 14, 15, 16, 20 and 77 are missing, each for
// the reason noted beside its lock above. The static value lets callers keep the reference.
const BlockerInfo& wantWaiters() {
  static const BlockerInfo want = {
      {"d1",
       {waiter(10, {blocker(20, "relation, ExclusiveLock", "d1/public.t"),
                    blocker(30, "relation, ExclusiveLock", "d1/public.t")}),
        waiter(13, {blocker(30, "relation, ExclusiveLock", "d1/public.t#t_pkey")})}},
      {"d2", {waiter(12, {blocker(20, "transactionid, ExclusiveLock", "")})}},
      {"d3", {waiter(30, {blocker(10, "relation, ExclusiveLock", "")})}},
  };
  return want;
}

TEST(LockWaiters, TableOfAReport) {
  EXPECT_EQ(db::GetBlockers(waitersReport()), wantWaiters());
  EXPECT_TRUE(db::GetBlockers(statora::Model{}).empty());
}

// Object ids are unique only within a database: 100 is t in d1 and elsewhere in d2. An index is
// written as its table, a # and its own name, and an id that is not found gives an empty text.
TEST(LockWaiters, RelationIsLookedUpInTheLocksOwnDatabase) {
  statora::Model m = waitersReport();
  struct Case {
    std::string db;
    int64_t oid;
    std::string want;
  } cases[] = {
      {"d1", 100, "d1/public.t"},       {"d2", 100, "d2/public.elsewhere"}, {"d1", 200, "d1/public.t#t_pkey"},
      {"d2", 200, ""},                  {"d1", 300, ""},                    {"", 100, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(db::getRelationInfo(m, c.db, c.oid), c.want) << c.db << " " << c.oid;
}

TEST(LockWaiters, JSONForm) {
  // Database b goes in first, but the JSON lists a first. A waiter without blockers keeps an empty
  // list as its last element.
  BlockerInfo info = {
      {"b", {waiter(1, {})}},
      {"a", {waiter(2, {blocker(3, "relation, ShareLock", "a/s.t")})}},
  };
  EXPECT_EQ(db::EncodeBlockerInfo(info),
            R"({"a":[[2,"r2","app2","10.0.0.2",1002,"query 2",[[3,"r3","app3","10.0.0.3","relation, ShareLock","a/s.t","query 3"]]]],)"
            R"("b":[[1,"r1","app1","10.0.0.1",1001,"query 1",[]]]})");
  auto back = db::DecodeBlockerInfo(db::EncodeBlockerInfo(wantWaiters()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, wantWaiters());

  // The bad texts are, in order: an array at the top, an object in place of the waiter list, a
  // waiter with six elements instead of seven, a string for the time, a blocker with one element,
  // and a text that breaks off.
  for (const char* bad : {"[]", R"({"a":{}})", R"({"a":[[1,"r","a","c",5,"q"]]})",
                          R"({"a":[[1,"r","a","c","5","q",[]]]})", R"({"a":[[1,"r","a","c",5,"q",[[1]]]]})", "{"}) {
    EXPECT_FALSE(db::DecodeBlockerInfo(bad).ok()) << bad;
  }
}

// An unreadable file is passed on as empty data, which fails the second check too, so the caller's
// comparison cannot pass unnoticed.
std::string gunzipFile(const std::string& path) {
  auto data = util::ReadFile(path);
  EXPECT_TRUE(data.ok()) << path;
  std::string out, why;
  EXPECT_EQ(util::web::gunzip(data.ok() ? *data : "", out, why), util::web::Inflate::Ok) << why;
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives its entries in no fixed order, so they are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LockInfoFile, WrittenWholeWithItsModes) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.file("a/lockinfo");  // parents are made too
  // A fixed mask makes the modes predictable: 0666 without 027 is 0640 for the file, and 0777
  // without 027 is 0750 for the directory. The mask belongs to the whole process, so it is
  // restored right after the call.
  mode_t mask = umask(027);
  statora::Model m = waitersReport();
  db::storeLockInfo(&m, 7, dir);
  umask(mask);

  const std::string path = dir + "/7/" + std::to_string(kAt);
  EXPECT_EQ(gunzipFile(path), db::EncodeBlockerInfo(wantWaiters()));
  EXPECT_EQ(filesIn(dir + "/7"), std::vector<std::string>{std::to_string(kAt)});  // nothing left aside
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((dir + "/7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  auto back = db::readLockInfo(dir, 7, kAt);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, wantWaiters());
}

TEST(LockInfoFile, NothingWrittenWithoutWaiters) {
  testsupport::TempDir tmp;
  statora::Model none;
  none.Metadata.At = kAt;
  none.Backends.push_back(backend(10, "r"));
  none.Locks = {lock(10, "d", "relation", 1, true)};
  statora::Model m = waitersReport();
  // Three ways to have nothing to write: a report whose only lock is granted, no report at all,
  // and a server id of 0.
  db::storeLockInfo(&none, 7, tmp.path());
  db::storeLockInfo(nullptr, 7, tmp.path());
  db::storeLockInfo(&m, 0, tmp.path());
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

TEST(LockInfoFile, FailuresAreLoggedAndLeaveNoFile) {
  testsupport::TempDir tmp;
  // A plain file in the directory's place makes creating it fail for every user, while missing
  // permissions would not stop root.
  std::ofstream(tmp.file("7")) << "a file where the server's directory goes";
  statora::Model m = waitersReport();
  testsupport::LogCapture log;
  db::storeLockInfo(&m, 7, tmp.path());
  EXPECT_EQ(log.with("failed to create lock info dir " + tmp.file("7") + ": ").size(), 1u) << log.text();
  EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{"7"});
}

TEST(LockInfoFile, MissingAndCorruptFiles) {
  testsupport::TempDir tmp;
  // A missing file reads as an empty table and not as an error, because a report without waiters
  // leaves no file.
  auto none = db::readLockInfo(tmp.path(), 7, kAt);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  std::filesystem::create_directories(tmp.file("7"));
  const std::string path = tmp.file("7/" + std::to_string(kAt));
  // The first two contents fail while being unpacked, the second because the gzip data is cut off
  // after 40 bytes. The last two unpack well and fail as JSON, one for its shape and one for its
  // syntax.
  struct Case {
    std::string content, logged;
  } cases[] = {
      {"not gzip at all", "gzip reader failed for " + path + ": "},
      {util::web::CompressBody(db::EncodeBlockerInfo(wantWaiters()), true, 1).substr(0, 40),
       "gzip reader failed for " + path + ": "},
      {util::web::CompressBody("{\"d\": [[1, 2]]}", true, 1), "json decode failed for " + path + ": "},
      {util::web::CompressBody("not json", true, 1), "json decode failed for " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    testsupport::LogCapture log;
    EXPECT_FALSE(db::readLockInfo(tmp.path(), 7, kAt).ok());
    EXPECT_EQ(log.with(c.logged).size(), 1u) << log.text();
  }
}

TEST(LockInfoFile, ReaderNeverSeesAPartWhileTheFileIsRewritten) {
  testsupport::TempDir tmp;
  // Two reports of one time (a repeated report) with tables of different sizes.
  statora::Model small = waitersReport();
  statora::Model large = waitersReport();
  // Long queries make this table much bigger. Both reports keep the same time and therefore the
  // same file name.
  for (auto& b : large.Backends) b.Query = std::string(20000, 'q') + std::to_string(b.PID);
  const BlockerInfo a = db::GetBlockers(small), b = db::GetBlockers(large);
  // The file must exist before the first read. A missing one would read as an empty table, which
  // equals neither a nor b and would count as broken.
  db::storeLockInfo(&small, 7, tmp.path());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts with the large table and alternates, so nearly every write replaces the file with one
    // of another size.
    for (int i = 0; i < 300; i++) db::storeLockInfo(i % 2 ? &small : &large, 7, tmp.path());
    done = true;
  });
  int reads = 0, broken = 0, seenA = 0, seenB = 0;
  // Reads for as long as the writer runs, and at least 50 times even if it finishes early.
  while (!done || reads < 50) {
    auto r = db::readLockInfo(tmp.path(), 7, kAt);
    reads++;
    if (!r.ok() || (*r != a && *r != b)) {
      broken++;
    } else {
      (*r == a ? seenA : seenB)++;
    }
  }
  writer.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  // Which of the two tables gets read depends on timing, so only their sum is checked.
  EXPECT_GT(seenA + seenB, 0);
  EXPECT_EQ(filesIn(tmp.file("7")), std::vector<std::string>{std::to_string(kAt)});
}

// GetLockInfo and the file written after InsertReport.
class LockInfoDBTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before mdb_ is used.
    if (IsSkipped() || HasFailure()) return;
    mdb_->SetLockInfoDir(tmp_.path());
  }
  testsupport::TempDir tmp_;
};

TEST_F(LockInfoDBTest, StoredReportLeavesItsFileAndIsFoundWithinFiveMinutes) {
  auto report = std::make_shared<statora::Model>(waitersReport());
  report->Metadata.Version = "1.5";
  auto prev = mdb_->InsertReport("u@example.com", "srv", report);
  ASSERT_TRUE(prev.ok()) << prev.error().message();
  // A report with nothing waiting, 20 minutes later: no file.
  auto calm = std::make_shared<statora::Model>(*report);
  calm->Metadata.At = kAt + 1200;
  calm->Locks.clear();
  ASSERT_TRUE(mdb_->InsertReport("u@example.com", "srv", calm).ok());

  // The limit of 300 seconds is inclusive on both sides. The last case lies at kAt + 901, within
  // reach of the calm report only. It finds that report's time with an empty table, which differs
  // from the no-rows error for a time with no report near it.
  struct Case {
    int64_t at;
    int64_t want;  // report time; 0: no rows
    bool waiters;
  } cases[] = {
      {kAt, kAt, true},         {kAt + 299, kAt, true},       {kAt - 299, kAt, true},
      {kAt + 300, kAt, true},   {kAt + 301, 0, false},        {kAt - 301, 0, false},
      {kAt + 1200 - 299, kAt + 1200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at - kAt);
    auto r = mdb_->GetLockInfo(uid_, "srv", c.at);
    if (c.want == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(db::ErrNoRows)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, c.want);
    EXPECT_EQ(r->second, c.waiters ? wantWaiters() : BlockerInfo{});
  }
  // An unknown server name gives the same error as a time without a report.
  auto other = mdb_->GetLockInfo(uid_, "nope", kAt);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is(db::ErrNoRows));
}

TEST_F(LockInfoDBTest, CorruptFileIsAnError) {
  auto report = std::make_shared<statora::Model>(waitersReport());
  report->Metadata.Version = "1.5";
  ASSERT_TRUE(mdb_->InsertReport("u@example.com", "srv", report).ok());
  const std::string sid = sqlValue("SELECT id FROM servers WHERE name = 'srv'");
  // Replaces the file that InsertReport has just written. The directory is named after the
  // server's id, which is why it is looked up first.
  std::ofstream(tmp_.file(sid + "/" + std::to_string(kAt)), std::ios::trunc) << "garbage";
  testsupport::LogCapture log;
  EXPECT_FALSE(mdb_->GetLockInfo(uid_, "srv", kAt).ok());
  EXPECT_EQ(log.with("gzip reader failed for " + tmp_.file(sid + "/" + std::to_string(kAt))).size(), 1u)
      << log.text();
}

TEST_F(LockInfoDBTest, BackgroundWorkGoesThroughTheTaskRunner) {
  std::vector<std::function<void()>> queued;
  // Collects the tasks instead of running them, so the test decides when the file is written.
  mdb_->SetTaskRunner([&](std::function<void()> f) { queued.push_back(std::move(f)); });
  auto report = std::make_shared<statora::Model>(waitersReport());
  report->Metadata.Version = "1.5";
  ASSERT_TRUE(mdb_->InsertReport("u@example.com", "srv", report).ok());
  // A repeated report is not stored again but its file is written again.
  ASSERT_TRUE(mdb_->InsertReport("u@example.com", "srv", report).ok());
  ASSERT_EQ(queued.size(), 2u);
  const std::string sid = sqlValue("SELECT id FROM servers WHERE name = 'srv'");
  // InsertReport has returned twice, but no task has run yet, so even the server's directory must
  // be missing.
  EXPECT_FALSE(std::filesystem::exists(tmp_.file(sid)));
  // One task is enough to produce the complete file.
  queued[0]();
  EXPECT_EQ(gunzipFile(tmp_.file(sid + "/" + std::to_string(kAt))), db::EncodeBlockerInfo(wantWaiters()));
}

}  // namespace
