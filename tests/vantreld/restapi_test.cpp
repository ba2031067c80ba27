// restAPI against a real database, with a clock the test moves.
#include "vantreld/intake/restapi.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc.h"
#include "support/logcap.h"
#include "support/maindb.h"
#include "support/report_gen.h"

namespace {

using vtproc::eventually;

// Base of the collection times inside the reports. It is unrelated to now_, the clock that drives
// the rate limit.
constexpr int64_t kAt = 1718281500;
const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAA";  // 22 characters, as issued
const std::string kKeyB = "BBBBBBBBBBBBBBBBBBBBBB";
// As long as the issued keys but never passed to addUser, so it is refused for being unknown, not
// for its length.
const std::string kUnknown = "ZZZZZZZZZZZZZZZZZZZZZZ";

class RestAPITest : public testsupport::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    addUser("a@example.com", kKeyA);
    addUser("b@example.com", kKeyB);
    // The clock callback reads now_ at each call, so a test moves time by storing to it. The
    // external URL has a port and a path so that the Quick test can see both kept in the link.
    api_ = std::make_unique<vantreld::restAPI>(mdb_, "https://mon.example.com:8443/pg/",
                                               std::make_shared<vantreld::AlertEnv>(), [this] { return now_.load(); });
  }

  // An upload whose report was collected `seq` minutes after kAt.
  api::ReqReport upload(const std::string& key, const std::string& server, int seq) {
    return api::ReqReport{key, server, *testsupport::MakeReport({1, 1, 1, 1}, kAt, seq)};
  }
  // second is an offset from a fixed base, not a step from the previous call: 55 sets the clock to
  // 1000055. seq moves only the collection time, so the two clocks can be varied separately.
  int reportAt(int64_t second, const std::string& key, const std::string& server, int seq) {
    now_ = 1'000'000 + second;
    return api_->Report(upload(key, server, seq));
  }
  // Reports stored for a server: the points of its reference series.
  int64_t stored(const std::string& server) {
    // Matches by server name alone, so servers of the same name under different accounts would be
    // counted together.
    return sqlCount("timeseries t JOIN series s ON s.id = t.series_id JOIN servers v ON v.id = s.server_id "
                    "WHERE s.metric = 1 AND s.qualifier1 = '' AND v.name = '" + server + "'");
  }

  // Atomic because uploads on several threads read it through the callback; declared before api_
  // so that it outlives the object that calls back.
  std::atomic<int64_t> now_{0};
  std::unique_ptr<vantreld::restAPI> api_;
};

TEST_F(RestAPITest, RateLimitWindow) {
  struct Step {
    int64_t second;
    int status;
  };
  // The pass at 55 opens a new window, so 100 and 109 (45 and 54 seconds later) are refused and
  // 110 passes. Had the refusal at 54 moved the window, 55 would be refused too.
  const Step steps[] = {{0, 200}, {54, 429}, {55, 200}, {100, 429}, {109, 429}, {110, 200}};
  int seq = 0;
  for (const auto& s : steps) EXPECT_EQ(reportAt(s.second, kKeyA, "db1", seq++), s.status) << "second " << s.second;
  // One point for each 200. seq also rises on refused uploads, so every report has its own
  // collection time and none is skipped as a repeat.
  EXPECT_EQ(stored("db1"), 3);
}

TEST_F(RestAPITest, KeysAndServersHaveTheirOwnWindows) {
  EXPECT_EQ(reportAt(0, kKeyA, "db1", 0), 200);
  EXPECT_EQ(reportAt(1, kKeyA, "db2", 0), 200);  // same account, other server
  EXPECT_EQ(reportAt(2, kKeyB, "db1", 0), 200);  // same server name, other key
  EXPECT_EQ(reportAt(3, kKeyA, "db1", 1), 429);
  EXPECT_EQ(reportAt(4, kKeyB, "db1", 1), 429);
}

TEST_F(RestAPITest, UnknownKeyIs400AndStillCounts) {
  EXPECT_EQ(reportAt(0, kUnknown, "db1", 0), 400);
  // The 400 at second 0 has used up the window although the key is unknown, so this one is refused
  // for its rate before the key matters.
  EXPECT_EQ(reportAt(10, kUnknown, "db1", 1), 429);
  EXPECT_EQ(reportAt(55, kUnknown, "db1", 2), 400);
  EXPECT_EQ(sqlCount("servers"), 0);
}

TEST_F(RestAPITest, RepeatedReportTimeIsAccepted) {
  EXPECT_EQ(reportAt(0, kKeyA, "db1", 0), 200);
  // 60 seconds is past the window, so the upload gets through the rate limit and it is storage
  // that meets the repeated time.
  EXPECT_EQ(reportAt(60, kKeyA, "db1", 0), 200);  // same collection time: storage skips it
  EXPECT_EQ(stored("db1"), 1);
}

TEST_F(RestAPITest, StorageFailureIs500AndStillCounts) {
  // Makes the first upload for a new server fail inside the database, while the connection itself
  // keeps working.
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT ON servers FOR EACH ROW EXECUTE FUNCTION refuse();");
  EXPECT_EQ(reportAt(0, kKeyA, "db1", 0), 500);
  // Refused within the window that the failed upload opened: a 500 does not give the slot back.
  EXPECT_EQ(reportAt(30, kKeyA, "db1", 1), 429);
  sql("DROP TRIGGER refuse ON servers");
  EXPECT_EQ(reportAt(55, kKeyA, "db1", 2), 200);
}

TEST_F(RestAPITest, ConcurrentReportsForOneServerPassOnce) {
  now_ = 5000;
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<int> status(6);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { status[i] = api_->Report(upload(kKeyA, "db1", i)); });
  for (auto& t : ts) t.join();
  // Which thread wins is left open, so only the totals are checked: one pass and five refusals.
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 429), 5);
  EXPECT_EQ(stored("db1"), 1);
}

util::web::Request fromClient(const std::string& addr) {
  util::web::Request r;
  r.remote_addr = addr;
  return r;
}

TEST_F(RestAPITest, QuickGivesLinkAndCodeAndRecordsEvent) {
  api::ReqQuick req{*testsupport::MakeReport({1, 1, 1, 1}, kAt)};
  auto [resp, status] = api_->Quick(fromClient("192.0.2.7:41234"), std::move(req));
  ASSERT_EQ(status, 200);
  const std::string prefix = "https://mon.example.com:8443/pg/quick/";
  ASSERT_EQ(resp.URL.rfind(prefix, 0), 0u) << resp.URL;
  // What follows the prefix is the slug, used below to find the stored row and the event.
  std::string slug = resp.URL.substr(prefix.size());
  EXPECT_EQ(slug.size(), 22u);
  EXPECT_EQ(resp.Code.size(), 5u);
  EXPECT_EQ(sqlValue("SELECT code FROM quick WHERE slug = '" + slug + "'"), resp.Code);
  // The event may be written after Quick has returned, so its row is polled for.
  ASSERT_TRUE(eventually([&] { return sqlCount("event_log WHERE evtype = 'quickadd'") > 0; }));
  EXPECT_EQ(sqlValue("SELECT evdata::text FROM event_log WHERE evtype = 'quickadd'"),
            "{\"ip\": \"192.0.2.7\", \"slug\": \"" + slug + "\", \"type\": \"quickadd\"}");
}

TEST_F(RestAPITest, QuickWhileStorageFailsIs500WithEmptySlugEvent) {
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT ON quick FOR EACH ROW EXECUTE FUNCTION refuse();");
  api::ReqQuick req{*testsupport::MakeReport({1, 1, 1, 1}, kAt)};
  auto [resp, status] = api_->Quick(fromClient("[2001:db8::1]:5000"), std::move(req));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(resp, api::RespQuick{});
  ASSERT_TRUE(eventually([&] { return sqlCount("event_log WHERE evtype = 'quickadd'") > 0; }));
  // For an IPv6 client the port goes but the brackets stay. The event is recorded even though no
  // report was stored, with an empty slug.
  EXPECT_EQ(sqlValue("SELECT evdata::text FROM event_log WHERE evtype = 'quickadd'"),
            "{\"ip\": \"[2001:db8::1]\", \"slug\": \"\", \"type\": \"quickadd\"}");
}

// Storage closed under a request (as at shutdown): an error status, no crash.
TEST_F(RestAPITest, ClosedStorageGives500) {
  // Has to exist before the requests, since the failure of the event task is seen only in the log.
  testsupport::LogCapture log;
  // Closes the storage while api_ still refers to it, so the requests below run against a closed
  // database.
  mdb_->Fini();
  EXPECT_EQ(reportAt(0, kKeyA, "db1", 0), 500);
  auto [resp, status] = api_->Quick(fromClient("127.0.0.1:1"), api::ReqQuick{});
  EXPECT_EQ(status, 500);
  mdb_.reset();
  // The event task, which still holds the storage, fails on its own.
  EXPECT_TRUE(eventually([&] { return !log.with("ReportEvent: ").empty(); })) << log.text();
}

}  // namespace
