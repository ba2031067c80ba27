// Start-up and shutdown in-process, with stand-ins for the scheduler and the
// web front end that record what is done to them.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "proc.h"
#include "support/pg.h"
#include "support/version.h"
#include "util/log.h"
#include "db/maindb.h"
#include "vantreld/core/daemon.h"
#include "vantreld/core/sitecfg.h"

namespace {

using vtproc::inOrder;
using vtproc::query;


// Records each call as a log line, so that its place among the daemon's own
// lines shows.
struct FakeScheduler : vantreld::Scheduler {
  explicit FakeScheduler(bool failStart) : fail(failStart) {}
  util::Error Start() override {
    VLOG("fake scheduler start");
    return fail ? util::Error("no scheduler") : util::Error();
  }
  void Stop() override { VLOG("fake scheduler stop"); }
  bool fail;
};

struct FakeWeb : vantreld::WebFrontEnd {
  FakeWeb(bool failStart, std::string dsn) : fail(failStart), dsn(std::move(dsn)) {}
  util::Error Start(std::shared_ptr<db::MainDB> db, std::shared_ptr<api::RestV1> rest) override {
    // Logged before the failure is returned, so a start that fails still leaves its mark in the
    // log.
    VLOG("fake web start db={} rest={}", db != nullptr, rest != nullptr);
    return fail ? util::Error("no listener") : util::Error();
  }
  // Shows whether the "stop" event was recorded before the web stops.
  void Stop() override {
    // Runs a query of its own at the moment of stopping, which puts the state of the event table
    // into the log line that the order check then reads.
    VLOG("fake web stop, stop events: {}", query(dsn, "SELECT count(*) FROM event_log WHERE evtype = 'stop'")[0]);
  }
  bool fail;
  std::string dsn;
};

class StartupTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    root_.config("DSN = \"" + dsn_ + "\"\n");
  }

  // Builds the options for a daemon that uses the test's config file and database but gets its
  // scheduler and web front end from the factories below. Each flag makes the Start of one of
  // these parts fail.
  vantreld::Options options(bool failScheduler, bool failWeb) {
    vantreld::Options o;
    o.logFile = "";
    o.configFile = (root_.dir() / "etc/vantrel/vantrel.cfg").string();
    o.mailTemplateDir = std::string(VANTREL_SOURCE_DIR) + "/usr/share/vantrel/templates-email";
    o.seams.newScheduler = [failScheduler](vantreld::AppContext&, const util::cron::Config&) {
      return std::make_unique<FakeScheduler>(failScheduler);
    };
    o.seams.newWebFrontEnd = [failWeb, dsn = dsn_](vantreld::AppContext&) { return std::make_unique<FakeWeb>(failWeb, dsn); };
    return o;
  }
  // Runs the daemon with working parts from start to stop; log gets its log.
  void startAndStop(vantreld::AppContext& g, std::string& log) {
    // Declared outside the block so that it outlives the capture writing to it. The text is copied
    // to log only after the daemon and then the capture are destroyed, so lines logged by the
    // daemon's destructor are included.
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      vantreld::Daemon d(g, options(false, false));
      ASSERT_TRUE(d.Start()) << out.str();
      EXPECT_EQ(d.Stop(), 0);
    }
    log = out.str();
  }

  vtproc::Root root_;
};

TEST_F(StartupTest, StartsAndStopsInOrder) {
  vantreld::AppContext g;
  std::string log;
  ASSERT_NO_FATAL_FAILURE(startAndStop(g, log));
  // Shutdown runs against the order of start: the stop event is stored first, which the count of 1
  // shows, then the web front end stops, then the scheduler, and the database last, since the
  // others may still use it.
  EXPECT_TRUE(inOrder(log, {"starting with pid", "MainDB inited", "fake scheduler start", "fake web start db=true rest=true",
                            "fake web stop, stop events: 1", "fake scheduler stop", "DAL shutdown", "vantrel exiting, bye"}));
  EXPECT_NE(g.mailTemplates, nullptr);
  EXPECT_NE(g.db, nullptr);
  std::string pid = std::to_string(getpid());
  // The details are compared as whole text, so a new field, another key order or other spacing in
  // the stored events breaks this check.
  EXPECT_EQ(query(dsn_, "SELECT evtype, evdata::text FROM event_log ORDER BY id"),
            (std::vector<std::string>{
                "start|{\"pid\": " + pid + ", \"type\": \"start\", \"githead\": \"" + testsupport::kRevision +
                    "\", \"version\": \"" + testsupport::kVersion + "\"}",
                "stop|{\"pid\": " + pid + ", \"type\": \"stop\"}"}));
}

// The site secret is made on the first start and kept by the next.
TEST_F(StartupTest, SiteSecretIsMadeOnce) {
  // Kept outside the loop to carry the first run's secret into the second. Each run has a fresh
  // AppContext but the same database, so an equal value must have come from storage.
  std::string secret;
  for (int run = 0; run < 2; ++run) {
    vantreld::AppContext g;
    std::string log;
    // An ASSERT inside startAndStop only leaves that helper. This wrapper ends the test too, so
    // that g is not examined after a failed start.
    ASSERT_NO_FATAL_FAILURE(startAndStop(g, log));
    ASSERT_TRUE(g.siteConfig.contains(1));
    EXPECT_EQ(g.siteConfig[1].size(), 16u);
    bool wrote = log.find("wrote site configuration key [1]") != std::string::npos;
    if (run == 0) {
      EXPECT_TRUE(wrote) << log;
      secret = g.siteConfig[1];
    } else {
      EXPECT_FALSE(wrote) << log;
      EXPECT_EQ(g.siteConfig[1], secret);
    }
  }
  // One row of 16 bytes is expected; the query has no limit, so a second row would show as a
  // second element.
  EXPECT_EQ(query(dsn_, "SELECT length(value) FROM site_config WHERE key = 1"), std::vector<std::string>{"16"});
}

TEST_F(StartupTest, SecretThatCannotBeMadeIsNotStored) {
  auto mdb = db::NewMainDB(dsn_, nullptr);
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    ASSERT_TRUE(mdb->Init().ok());
    db::SiteConfig sc;
    // Reports 8 of the 16 bytes needed. The short secret must reach neither the caller's map nor
    // the table, because a stored one would be kept by later starts.
    auto e = vantreld::siteConfigPrep(*mdb, sc, [](unsigned char*, size_t) -> ssize_t { return 8; });
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(sc.contains(1));
    mdb->Fini();
  }
  EXPECT_NE(out.str().find("failed to read sufficient crypto rand bytes"), std::string::npos) << out.str();
  EXPECT_TRUE(query(dsn_, "SELECT key FROM site_config").empty());
}

TEST_F(StartupTest, FatalStepsCleanUpWhatWasDone) {
  struct Case {
    bool failScheduler, failWeb;
    std::vector<std::string> seen, unseen;
  };
  // A part whose own Start failed is not stopped, while parts started before it are. With a
  // failing scheduler the web front end is not even started; with a failing web front end the
  // scheduler is stopped. The database is shut down in both cases.
  const Case cases[] = {
      {true, false,
       {"MainDB inited", "fake scheduler start", "DAL shutdown", "vantrel exiting, bye"},
       {"fake web start", "fake scheduler stop"}},
      {false, true,
       {"MainDB inited", "fake scheduler start", "fake web start", "fake scheduler stop", "DAL shutdown",
        "vantrel exiting, bye"},
       {"fake web stop"}},
  };
  for (const auto& c : cases) {
    vantreld::AppContext g;
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      // Stop is not called on this daemon, so the clean-up has to come from the failed Start or
      // the destructor, both of which are done before the log is read.
      vantreld::Daemon d(g, options(c.failScheduler, c.failWeb));
      EXPECT_FALSE(d.Start());
    }
    std::string log = out.str();
    EXPECT_TRUE(inOrder(log, c.seen));
    for (const auto& u : c.unseen) EXPECT_EQ(log.find(u), std::string::npos) << u << " in\n" << log;
    EXPECT_TRUE(log.ends_with("vantrel exiting, bye\n")) << log;
  }
}

}  // namespace
