// A report with lock waiters posted to the running daemon leaves its
// lock-information file, and GetLockInfo reads the table back.

#include <filesystem>

#include <gtest/gtest.h>

#include "db/lockinfo.h"
#include "db/maindb.h"
#include "served.h"
#include "statora/model.h"

namespace {

// Follows one report through the daemon to the file on disk, then reads it back with a separate
// MainDB in the test process. The expected table is worked out independently from the same report
// body.
TEST(LockInfoProcess, PostedReportLeavesItsFile) {
  if (!served::haveCluster()) GTEST_SKIP() << "needs PostgreSQL: set VANTREL_TEST_PG (scripts/test does)";
  served::Env env;
  ASSERT_EQ(env.setUp(), "");
  ASSERT_EQ(env.startDaemon(), "");
  ASSERT_EQ(env.addAccount(), "");

  const int64_t at = 1718281500;
  auto r = env.post("/api/v1/report", served::reportBody("srv", at));
  ASSERT_EQ(r.status, 200) << r.body;

  statora::Model fixture;
  auto up = nlohmann::json::parse(served::reportBody("srv", at));
  ASSERT_TRUE(statora::Decode(up["data"].dump(), fixture).ok());
  const db::BlockerInfo want = db::GetBlockers(fixture);
  // An empty table would make the final comparison meaningless.
  ASSERT_FALSE(want.empty()) << "the fixture report has a lock waiter";

  const std::string sid = served::queryValue(env.dsn(), "SELECT id FROM servers WHERE name = 'srv'");
  ASSERT_FALSE(sid.empty());
  const auto dir = env.root.dir() / "var/lib/vantrel/lockinfo";
  // The path is made of the server's id and the report time in Unix seconds.
  const auto file = dir / sid / std::to_string(at);
  // Polled, because the file may appear only after the report has been answered.
  EXPECT_TRUE(vtproc::eventually([&] { return std::filesystem::exists(file); })) << env.root.log();

  auto mdb = db::NewMainDB(env.dsn(), nullptr);
  ASSERT_TRUE(mdb->Init().ok());
  mdb->SetLockInfoDir(dir.string());
  const int64_t uid =
      std::stoll(served::queryValue(env.dsn(), "SELECT user_id FROM servers WHERE id = " + sid));
  // Asks for a moment two minutes after the report: 1718281620 must find the table stored for
  // 1718281500 and return that earlier time with it.
  auto got = mdb->GetLockInfo(uid, "srv", at + 120);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->first, at);
  EXPECT_EQ(got->second, want);
  mdb->Fini();
}

}  // namespace
