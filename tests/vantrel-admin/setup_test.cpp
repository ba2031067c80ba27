// The command line, the version banner and the set-up of the database
// commands.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/cluster.h"
#include "support/pg.h"
#include "support/process.h"
#include "vantrel-admin/admin.h"

namespace {

using admintest::run;

// The tool also looks at this absolute path, so an installed file would replace the one a test
// writes into its root directory. Tests that depend on the configuration skip when it exists.
bool systemConfigPresent() { return std::filesystem::exists("/etc/vantrel/vantrel.cfg"); }

TEST(AdminCommandLine, VersionBannerReadsNoFile) {
  vtproc::Root root;
  // Broken TOML would make any command that loads the configuration fail, so a clean banner shows
  // that the file was not read.
  root.config("this is not toml [");
  auto r = run(root, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Vantrel v1.27 b6d677e\n", 0), 0u) << r.out;
  // The banner has two lines, of which only the first is compared in full.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(AdminCommandLine, ParseErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string mention;  // part of the parser's message
  };
  // Covers no command, an unknown one, a group without its subcommand, a limit that is no number
  // or is negative, an option that belongs to another command, missing arguments, and --version
  // combined with a command.
  const std::vector<Case> cases{
      {{}, ""},
      {{"bogus"}, ""},
      {{"quick"}, ""},
      {{"quick", "list", "--limit", "many"}, "many"},
      {{"quick", "list", "-l", "-3"}, ""},
      {{"servers", "list", "--limit", "5"}, "limit"},
      {{"email", "test"}, "to"},
      {{"initdb"}, "dsn"},
      {{"--version", "quick"}, ""},
  };
  // This root has no configuration file. Parsing must fail before the file is looked for, or the
  // message would be about the file instead.
  vtproc::Root root;
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = run(root, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.rfind("vantrel-admin: error: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(", try --help\n")) << r.err;
    // The message and its hint share one line, so the only newline is the final one.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
  }
}

TEST(AdminCommandLine, HelpListsTheCommands) {
  vtproc::Root root;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"}}) {
    auto r = run(root, args);
    EXPECT_EQ(r.status, 0);
    // Looks for words and not for layout, so the help text may be wrapped differently without
    // breaking the test.
    for (const char* want : {"Administration tool for the Vantrel server.", "quick", "servers",
                             "email", "eventlog", "initdb", "--tz", "America/Chicago", "--version"})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
  }
  auto r = run(root, {"quick", "list", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Limit result to these many entries."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("50"), std::string::npos) << r.out;
}

TEST(AdminSetup, ConfigurationFileProblems) {
  if (systemConfigPresent()) GTEST_SKIP() << "/etc/vantrel/vantrel.cfg exists on this machine";
  vtproc::Root root;
  auto r = run(root, {"servers", "list"});
  EXPECT_EQ(r.status, 1);
  // A missing file is reported by its absolute path, while a file found in the root directory is
  // named by a relative one, as the next case shows.
  EXPECT_EQ(r.err, "vantrel-admin: config file /etc/vantrel/vantrel.cfg not found\n");
  EXPECT_EQ(r.out, "");

  // The array is never closed, which is a syntax error in TOML. The parser's message must still
  // fit on one line.
  root.config("DSN = [1, 2\n");
  r = run(root, {"quick", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("vantrel-admin: failed to load config file etc/vantrel/vantrel.cfg: ", 0), 0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(AdminSetup, UnusableDatabaseNeverShowsThePassword) {
  if (systemConfigPresent()) GTEST_SKIP() << "/etc/vantrel/vantrel.cfg exists on this machine";
  vtproc::Root root;
  // A connection string the client cannot parse.
  admintest::configure(root, "host=127.0.0.1 password=Sekr3tPw dbname");
  // The word dbname has no value, so the string fails to parse before any connection is tried. The
  // password stands earlier in it, and the message quotes a dsn, so the check below makes sure it
  // was removed there.
  auto r = run(root, {"quick", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("vantrel-admin: sql.Open failed: dsn=", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Sekr3tPw"), std::string::npos) << r.err;

  // Nothing listens on the port: three tries, two waits.
  testsupport::Cluster unused;
  admintest::configure(root, "host=127.0.0.1 port=" + std::to_string(unused.port()) +
                                 " user=nobody password=Sekr3tPw dbname=none connect_timeout=3");
  r = run(root, {"servers", "list"});
  EXPECT_EQ(r.status, 1);
  // The first two failures each announce a retry and the third ends the run. The count of three
  // newlines shows that nothing else was printed and that each message keeps to one line.
  EXPECT_TRUE(vtproc::inOrder(r.err, {"vantrel-admin: sql.Ping failed, waiting a bit and retrying: ",
                                      "vantrel-admin: sql.Ping failed, waiting a bit and retrying: ",
                                      "vantrel-admin: sql.Ping failed: dsn="}));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_EQ(r.err.find("Sekr3tPw"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

class AdminDBSetup : public testsupport::PgTest {};

TEST_F(AdminDBSetup, SchemaWithoutTheToolsTablesFailsToPrepare) {
  if (systemConfigPresent()) GTEST_SKIP() << "/etc/vantrel/vantrel.cfg exists on this machine";
  // The table exists but lacks the slug, data, valid_until and code columns. Connecting therefore
  // works, and the failure comes only when the query is prepared.
  ASSERT_EQ(testsupport::exec_sql(dsn_, "CREATE TABLE quick (id int)"), "");
  vtproc::Root root;
  admintest::configure(root, dsn_);
  auto r = run(root, {"quick", "list"});
  EXPECT_EQ(r.status, 1);
  // Two messages are expected: one with the full SQL text over several lines, then a short one
  // that ends the run.
  EXPECT_TRUE(vtproc::inOrder(
      r.err, {"vantrel-admin: AdminDQL init: failed to prepare stmt:\n"
              "SELECT id, slug, data, valid_until, code FROM quick ORDER BY id DESC LIMIT $1\nerror: ",
              "vantrel-admin: failed to init queries: AdminDQL init: failed to prepare stmt\n"}));
  EXPECT_EQ(r.out, "");
}

}  // namespace
