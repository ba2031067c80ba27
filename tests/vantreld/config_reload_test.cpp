/*
 * Drives configLoad and configReload against a real file in a temporary directory and checks both
 * the LiveConfig and the log text they leave. A test writes the file, loads it into a LiveConfig,
 * rewrites it and reloads. A failed load or reload must leave the settings as they were.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/log.h"
#include "vantreld/core/appcontext.h"

namespace {

using vantreld::configLoad;
using vantreld::configReload;
using vantreld::LiveConfig;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(dir_.path(), ""); }
  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // text is on disk before the next load reads it.
  void write(const std::string& text) { std::ofstream(path_) << text; }

  testsupport::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path_ = dir_.file("vantrel.cfg");
};

const char* kFirst = R"(
DSN = "host=/tmp dbname=a"
Origin = "http://127.0.0.1:1"
[SMTP]
Server = "127.0.0.1:25"
From = "a@localhost"
Password = "p1"
)";

TEST_F(ReloadTest, BadFileChangesNothingGoodFileReloads) {
  LiveConfig live;
  write(kFirst);
  ASSERT_TRUE(configLoad(live, path_).ok());
  const util::Config before = live.Get();
  // Shows that the first load took effect; without it, the later comparisons with this snapshot
  // could pass on empty settings.
  EXPECT_EQ(before.SMTP.Server, "127.0.0.1:25");

  // A syntax error late in the file, and a type error after valid keys:
  // neither may leave part of the file applied.
  for (const char* bad : {"DSN = \"host=/tmp dbname=b\"\nOrigin = \"x\"\n[SMTP\n",
                          "DSN = \"host=/tmp dbname=b\"\n[SMTP]\nServer = \"h:1\"\nFrom = 5\n"}) {
    write(bad);
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      EXPECT_FALSE(configReload(live, path_).ok());
    }
    EXPECT_NE(out.str().find("error in config file, not reloading: "), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("config file reloaded"), std::string::npos) << out.str();
    EXPECT_EQ(live.Get(), before);
  }

  // The corrected file; [SMTP] is gone, so the old SMTP settings stay.
  write("DSN = \"host=/tmp dbname=b\"\nOrigin = \"http://127.0.0.1:2\"\n");
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    EXPECT_TRUE(configReload(live, path_).ok());
  }
  EXPECT_NE(out.str().find("config file reloaded"), std::string::npos) << out.str();
  util::Config after = live.Get();
  EXPECT_EQ(after.DSN, "host=/tmp dbname=b");
  EXPECT_EQ(after.Origin, "http://127.0.0.1:2");
  EXPECT_EQ(after.SMTP, before.SMTP);
}

TEST_F(ReloadTest, MissingFileAtStartIsLogged) {
  LiveConfig live;
  std::ostringstream out;
  {
    util::log::Capture cap(out);
    EXPECT_FALSE(configLoad(live, path_).ok());
  }
  EXPECT_NE(out.str().find("failed to load config file " + path_ + ": "), std::string::npos)
      << out.str();
  // The file was never written here, and the settings must still equal a default-constructed
  // Config.
  EXPECT_EQ(live.Get(), util::Config{});
}

}  // namespace
