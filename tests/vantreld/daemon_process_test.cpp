// The built vantreld as a process: start-up, signals, shutdown.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "proc.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/version.h"

namespace {

using vtproc::eventually;
using vtproc::inOrder;

// The first log line's text.
const std::string starting = "vantrel v" + testsupport::kVersion + "/" + testsupport::kRevision + " starting with pid";

// The size test must come first: for a log shorter than the farewell line the subtraction would
// wrap around and compare would throw.
bool endsWithBye(const std::string& log) {
  const std::string bye = "vantrel exiting, bye\n";
  return log.size() >= bye.size() && log.compare(log.size() - bye.size(), bye.size(), bye) == 0;
}

TEST(DaemonProcess, VersionOnlyWithExactlyThatArgument) {
  {
    vtproc::Root root;
    vtproc::Daemon d(root, {"--version"});
    EXPECT_EQ(d.wait(), 0);
    std::string out = d.out();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the same idiom is used for the log file notice further down.
    EXPECT_EQ(out.rfind("Vantrel v" + testsupport::kVersion + " " + testsupport::kRevision + "\n", 0), 0u) << out;
    // Two newlines mean the version line and exactly one more line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "var")) << "the version run must not start anything";
  }
  // A further argument starts the daemon, which finds no configuration here.
  for (auto args : {std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"-v"}}) {
    // Each argument list gets a fresh root without a configuration file, so reaching the load
    // failure and status 1 shows that normal start-up was taken and not the version output.
    vtproc::Root root;
    vtproc::Daemon d(root, args);
    EXPECT_EQ(d.wait(), 1);
    EXPECT_EQ(d.out().find("Vantrel v"), std::string::npos);
    std::string log = root.log();
    EXPECT_TRUE(inOrder(log, {"\n" + std::string(80, '-') + "\n", starting + " ",
                              "failed to load config file etc/vantrel/vantrel.cfg: ", "vantrel exiting, bye"}));
    EXPECT_TRUE(endsWithBye(log)) << log;
  }
}

TEST(DaemonProcess, LogFileThatCannotBeOpenedGoesToStderr) {
  vtproc::Root root;
  // Opening a directory for writing fails even for root, so this forces the fallback whichever
  // user runs the test.
  std::filesystem::create_directories(root.dir() / "var/log/vantrel/vantrel.log");  // a directory
  vtproc::Daemon d(root);
  EXPECT_EQ(d.wait(), 1);
  std::string out = d.out();
  EXPECT_EQ(out.rfind("unable to open log file: ", 0), 0u) << out;
  EXPECT_TRUE(inOrder(out, {"unable to open log file: ", "\nlogs will be printed to stderr\n"}));
  // The notice about the log file is on standard output, while the log lines themselves go to
  // standard error, so the two streams are checked separately.
  EXPECT_TRUE(inOrder(d.err(), {"starting with pid", "failed to load config file", "vantrel exiting, bye"}));
}

TEST(DaemonProcess, LogLineFormat) {
  vtproc::Root root;
  vtproc::Daemon d(root);
  EXPECT_EQ(d.wait(), 1);
  std::string log = root.log();
  // date, time with microseconds, source file and line, message
  auto p = log.find(starting + " " + std::to_string(d.pid()));
  ASSERT_NE(p, std::string::npos) << log;
  // Cuts out what precedes the message on its line. With the last newline at 81 and the message at
  // 130, it takes 48 characters from position 82. Without a newline before it, npos + 1 wraps to 0
  // and the length becomes p, so the first line of a file works too.
  std::string line = log.substr(log.rfind('\n', p) + 1, p - log.rfind('\n', p) - 1);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} [a-z_]+\.cpp:\d+ )")))
      << "[" << line << "]";
  auto mode = std::filesystem::status(root.dir() / "var/log/vantrel/vantrel.log").permissions();
  // The mode must be exactly 0644; the mask drops the file's other mode bits, such as setuid,
  // before comparing.
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// Settings the daemon cannot run with: it logs why and exits 1, and the
// password of a URL never reaches the log.
TEST(DaemonProcess, BadSettingsAreFatal) {
  // One fatal configuration: the text of the file, the log message that must appear between the
  // starting line and the farewell, and a string that must not appear.
  struct Case {
    std::string what;
    std::string config;
    std::string why;
    std::string secret;  // must not be logged ("" for none)
  } cases[] = {
      {"external URL with a bad port and a password", "ExtURL = \"http://u:pw1234@h:port/\"\n",
       "bad value for 'exturl' in config file: ", "pw1234"},
      // The root has no usr/share/vantrel.
      {"no templates", "", "failed to load templates: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps the log of one run from satisfying the checks of the next.
    vtproc::Root root;
    root.config(c.config);
    vtproc::Daemon d(root);
    EXPECT_EQ(d.wait(), 1);
    std::string log = root.log();
    EXPECT_TRUE(inOrder(log, {"starting with pid", c.why, "vantrel exiting, bye"})) << log;
    // The empty secret has to be skipped, since searching for an empty string matches at position
    // 0 and would fail the check.
    if (!c.secret.empty()) EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    EXPECT_TRUE(endsWithBye(log)) << log;
  }
}

TEST(DaemonProcess, UnreachableDatabaseIsFatalWithPasswordMasked) {
  vtproc::Root root;
  root.shareFromCheckout();
  // The port is picked as a free one, so the connection should be refused at once and the 10
  // second connect timeout should not come into play.
  int port = testsupport::free_tcp_port();
  root.config("DSN = \"host=127.0.0.1 port=" + std::to_string(port) +
              " user=vantrel password=Sekrit-42 dbname=vantrel connect_timeout=10\"\n"
              "[InfluxDB]\nAddr = \"127.0.0.1:" + std::to_string(testsupport::free_tcp_port()) + "\"\n");
  vtproc::Daemon d(root);
  EXPECT_EQ(d.wait(), 1);
  std::string log = root.log();
  EXPECT_TRUE(inOrder(log, {starting, "influxdb: sending metrics to 127.0.0.1:",
                            "MainDB init failed because DAL init failed", "vantrel exiting, bye"}));
  EXPECT_TRUE(endsWithBye(log)) << log;
  // The password is looked for in the log file and in both output streams, because an error text
  // from the database library could surface in any of them.
  EXPECT_EQ(log.find("Sekrit-42"), std::string::npos) << log;
  EXPECT_EQ(d.out().find("Sekrit-42"), std::string::npos);
  EXPECT_EQ(d.err().find("Sekrit-42"), std::string::npos);
}

// SIGTERM and SIGINT during a start-up that hangs (a database that accepts
// connections and never answers) end the daemon at once with status 1.
TEST(DaemonProcess, StopSignalDuringStartUpEndsAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Declared before the daemon, so it is destroyed after it and the connection stays open and
    // unanswered for the daemon's whole life.
    testsupport::SilentTCP db;
    vtproc::Root root;
    root.shareFromCheckout();
    // The timeout of 600 seconds keeps the connection attempt from failing by itself, so the exit
    // can be put down to the signal.
    root.config("DSN = \"host=127.0.0.1 port=" + std::to_string(db.port()) +
                " user=vantrel dbname=vantrel connect_timeout=600\"\n");
    vtproc::Daemon d(root);
    // Waiting for the first log line makes sure the process has got as far as logging before the
    // signal is sent.
    ASSERT_TRUE(eventually([&] { return root.log().find(starting) != std::string::npos; })) << root.log();
    d.signal(sig);
    EXPECT_EQ(d.wait(), 1) << "signal " << sig;
    std::string log = root.log();
    EXPECT_TRUE(inOrder(log, {starting, "vantrel exiting, bye"}));
    EXPECT_TRUE(endsWithBye(log)) << log;
    // If this line were present, start-up would have got past the database and the signal would
    // have tested an ordinary shutdown instead.
    EXPECT_EQ(log.find("MainDB inited"), std::string::npos) << log;
  }
}

// Fixture for tests that need a working database: the base class supplies dsn_, and the root gets
// the shared files that start-up needs, such as the templates. Each test writes its own
// configuration before starting the daemon.
class DaemonRun : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    root_.shareFromCheckout();
  }
  vtproc::Root root_;
};

// Takes one daemon through its whole life: ready, ignored signals, a failed reload, a good reload
// and a clean stop. The steps depend on each other, since the final log check expects the traces
// of all of them in this order.
TEST_F(DaemonRun, SignalsReloadAndShutdown) {
  auto& root = root_;
  root.config("DSN = \"" + dsn_ + "\"\n[SMTP]\nServer = \"127.0.0.1:25\"\n");
  // The socket has to exist before the daemon starts, because its path is handed over in the
  // environment and the first message may come at any time after that.
  vtproc::NotifySocket notify(root.dir() / "notify");
  vtproc::Daemon d(root, {}, {"NOTIFY_SOCKET=" + notify.path()});
  ASSERT_EQ(notify.next(), "READY=1") << root.log();
  std::string pid = std::to_string(d.pid());
  // The event is compared as text, so the order of the keys and the spacing count as well as the
  // values.
  EXPECT_EQ(vtproc::query(dsn_, "SELECT evdata::text FROM event_log WHERE evtype = 'start'"),
            std::vector<std::string>{"{\"pid\": " + pid +
                                     ", \"type\": \"start\", \"githead\": \"" + testsupport::kRevision +
                                         "\", \"version\": \"" + testsupport::kVersion + "\"}"});

  // Ignored signals leave it running.
  d.signal(SIGUSR1);
  // The default action of both signals is to end the process, so the reloads below can only work
  // if the daemon deals with them.
  d.signal(SIGQUIT);

  root.config("DSN = \"" + dsn_ + "\"\n[SMTP\n");
  d.signal(SIGHUP);
  // The wait must finish before the file is rewritten; otherwise the daemon might handle the first
  // SIGHUP only after the good text is in place, and the error would never be logged.
  ASSERT_TRUE(eventually([&] { return root.log().find("error in config file, not reloading: ") != std::string::npos; }))
      << root.log();
  root.config("DSN = \"" + dsn_ + "\"\n");
  d.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return root.log().find("config file reloaded") != std::string::npos; })) << root.log();
  EXPECT_TRUE(d.running());

  d.signal(SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  // A stop after start-up is complete gives status 0, unlike a stop during start-up, which gives
  // 1.
  EXPECT_EQ(d.wait(), 0);
  std::string log = root.log();
  EXPECT_TRUE(inOrder(log, {"starting with pid " + pid, "DAL started", "MainDB inited",
                            "wrote site configuration key [1]", "error in config file, not reloading: ",
                            "config file reloaded", "DAL shutdown", "vantrel exiting, bye"}));
  // Read after the process has exited, so the event must have been written before the database
  // connection was shut down. The query helper joins the columns of a row with a bar.
  EXPECT_EQ(vtproc::query(dsn_, "SELECT evtype, evdata::text FROM event_log WHERE evtype = 'stop'"),
            std::vector<std::string>{"stop|{\"pid\": " + pid + ", \"type\": \"stop\"}"});
  EXPECT_TRUE(endsWithBye(log)) << log;
}

TEST_F(DaemonRun, InterruptStopsWithoutNotifySocket) {
  auto& root = root_;
  root.config("DSN = \"" + dsn_ + "\"\n");
  vtproc::Daemon d(root);
  // Without a notify socket, the "start" event tells that start-up is over.
  ASSERT_TRUE(eventually([&] {
    return !testsupport::query_rows(dsn_, "SELECT 1 FROM event_log WHERE evtype = 'start'").empty();
  })) << root.log();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  std::string log = root.log();
  // With no NOTIFY_SOCKET passed, the log must not mention systemd at all, not even as a warning.
  EXPECT_EQ(log.find("systemd"), std::string::npos) << log;
  EXPECT_TRUE(endsWithBye(log)) << log;
}

// Sends SIGSTOP to the server processes of a database (but the caller's),
// and SIGCONT to them again when destroyed.
class FrozenBackends {
 public:
  // The query leaves out its own backend, which would otherwise be stopped too. Only processes
  // that kill could reach are recorded, so size() tells how many are really frozen.
  explicit FrozenBackends(const std::string& dsn) {
    for (const auto& row : testsupport::query_rows(
             dsn, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()")) {
      pid_t pid = std::stoi(row.at(0));
      if (kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
    }
  }
  // Runs on every way out of the test, including a failed ASSERT, so that stopped backends do not
  // block the cleanup of the database.
  ~FrozenBackends() {
    for (pid_t pid : pids_) kill(pid, SIGCONT);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A second SIGTERM ends a shutdown that hangs (here on a database that stopped
// answering while the "stop" event is written).
TEST_F(DaemonRun, SecondSignalEndsAHangingShutdown) {
  if (geteuid() != 0) GTEST_SKIP() << "stopping the database's processes needs root";
  root_.config("DSN = \"" + dsn_ + "\"\n");
  vtproc::NotifySocket notify(root_.dir() / "notify");
  vtproc::Daemon d(root_, {}, {"NOTIFY_SOCKET=" + notify.path()});
  ASSERT_EQ(notify.next(), "READY=1") << root_.log();
  // Frozen only after READY=1, so start-up is complete and it is the shutdown that hangs. Being
  // declared after the daemon, it is destroyed first, and the backends resume before the daemon
  // object goes away.
  FrozenBackends frozen(dsn_);
  ASSERT_GT(frozen.size(), 0u);
  d.signal(SIGTERM);
  // This message proves that the first SIGTERM was taken. Two sent back to back could merge into
  // one, since a pending standard signal is not queued twice.
  ASSERT_EQ(notify.next(), "STOPPING=1");
  EXPECT_TRUE(d.running());
  d.signal(SIGTERM);
  // The process must die from the signal itself, not exit with a status.
  EXPECT_EQ(d.waitSignal(), SIGTERM) << root_.log();
}

// A daemon started with a low soft limit on open files raises it to the hard
// limit, so hundreds of client connections do not exhaust it.
TEST_F(DaemonRun, RaisesTheOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of 256 or less, raising the soft limit could not take it above 256, and the
  // check for a changed value could not pass.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  // This lowers the limit of the test process itself, as a child inherits its limits when it is
  // created. The daemon must therefore be started between this call and the one that restores the
  // saved value.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  root_.config("DSN = \"" + dsn_ + "\"\n");
  vtproc::NotifySocket notify(root_.dir() / "notify");
  vtproc::Daemon d(root_, {}, {"NOTIFY_SOCKET=" + notify.path()});
  setrlimit(RLIMIT_NOFILE, &saved);  // the child has inherited the low limit
  ASSERT_EQ(notify.next(), "READY=1") << root_.log();

  // "Max open files  <soft>  <hard>  files"
  std::string limits = vtproc::readFile("/proc/" + std::to_string(d.pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) << limits;
  // Compared as strings because the kernel may print "unlimited" in place of a number.
  EXPECT_EQ(m[1].str(), m[2].str()) << limits;
  EXPECT_NE(m[1].str(), "256");

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
