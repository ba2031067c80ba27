/*
 * Checks sdNotify through the NOTIFY_SOCKET variable and the captured log: messages reach a
 * listening socket silently, an unset or empty variable logs nothing, and a path without a
 * listener is logged.
 */
#include "vantreld/core/sdnotify.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "proc.h"
#include "support/process.h"
#include "util/log.h"

namespace {

class NotifyTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a value left set would reach later tests.
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }

  testsupport::TempDir dir_;
  // Must stay declared after dir_, whose path it needs; it is also destroyed first, while the
  // directory still exists.
  vtproc::NotifySocket socket_{std::filesystem::path(dir_.path()) / "notify"};
};

TEST_F(NotifyTest, SendsTheMessage) {
  setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1);
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    vantreld::sdNotify("READY=1");
    vantreld::sdNotify("STOPPING=1");
  }
  EXPECT_EQ(socket_.next(), "READY=1");
  EXPECT_EQ(socket_.next(), "STOPPING=1");
  EXPECT_EQ(out.str(), "");
}

TEST_F(NotifyTest, WithoutSocketNothingIsLogged) {
  // Null stands for an unset variable, "" for one set but empty; the cast lets both deduce as
  // const char*.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    if (v)
      setenv("NOTIFY_SOCKET", v, 1);
    else
      unsetenv("NOTIFY_SOCKET");
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      vantreld::sdNotify("READY=1");
    }
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(NotifyTest, UnreachableSocketIsLogged) {
  std::string missing = dir_.file("missing");
  setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    vantreld::sdNotify("READY=1");
  }
  // The match ends at the colon, so the reason that follows may vary.
  EXPECT_NE(out.str().find("systemd socket [" + missing + "] found, but can't connect: "),
            std::string::npos)
      << out.str();
}

}  // namespace
