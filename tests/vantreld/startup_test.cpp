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

#include "proc.h"
#include "support/pg.h"
#include "util/log.h"
#include "vantreld/daemon.h"

namespace {

using vtproc::inOrder;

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
  explicit FakeWeb(bool failStart) : fail(failStart) {}
  util::Error Start(std::shared_ptr<db::MainDB> db, std::shared_ptr<api::RestV1> rest) override {
    VLOG("fake web start db={} rest={}", db != nullptr, rest != nullptr);
    return fail ? util::Error("no listener") : util::Error();
  }
  void Stop() override { VLOG("fake web stop"); }
  bool fail;
};

class StartupTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    root_.config("DSN = \"" + dsn_ + "\"\n");
  }

  vantreld::Options options(bool failScheduler, bool failWeb) {
    vantreld::Options o;
    o.logFile = "";
    o.configFile = (root_.dir() / "etc/vantrel/vantrel.cfg").string();
    o.mailTemplateDir = std::string(VANTREL_SOURCE_DIR) + "/usr/share/vantrel/templates-email";
    o.seams.newScheduler = [failScheduler](const util::cron::Config&) {
      return std::make_unique<FakeScheduler>(failScheduler);
    };
    o.seams.newWebFrontEnd = [failWeb] { return std::make_unique<FakeWeb>(failWeb); };
    return o;
  }

  vtproc::Root root_;
};

TEST_F(StartupTest, StartsAndStopsInOrder) {
  vantreld::Globals g;
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    vantreld::Daemon d(options(false, false), g);
    ASSERT_TRUE(d.Start()) << out.str();
    EXPECT_EQ(d.Stop(), 0);
  }
  std::string log = out.str();
  EXPECT_TRUE(inOrder(log, {"starting with pid", "MainDB inited", "fake scheduler start", "fake web start db=true",
                            "fake web stop", "fake scheduler stop", "DAL shutdown", "vantrel exiting, bye"}));
  EXPECT_NE(g.mailTemplates, nullptr);
  EXPECT_NE(g.db, nullptr);
}

TEST_F(StartupTest, FatalStepsCleanUpWhatWasDone) {
  struct Case {
    bool failScheduler, failWeb;
    std::vector<std::string> seen, unseen;
  };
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
    vantreld::Globals g;
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      vantreld::Daemon d(options(c.failScheduler, c.failWeb), g);
      EXPECT_FALSE(d.Start());
    }
    std::string log = out.str();
    EXPECT_TRUE(inOrder(log, c.seen));
    for (const auto& u : c.unseen) EXPECT_EQ(log.find(u), std::string::npos) << u << " in\n" << log;
    EXPECT_TRUE(log.ends_with("vantrel exiting, bye\n")) << log;
  }
}

}  // namespace
