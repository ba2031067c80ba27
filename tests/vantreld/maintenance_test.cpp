// The scheduled commands: argument checks of the makers, and each task over
// real storage with its log lines and metric point.
#include "vantreld/jobs/maintenance.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/logcap.h"
#include "support/maindb.h"
#include "support/points.h"
#include "util/config.h"

namespace {

using vantreld::jobs::TaskEnv;

// Splits on whitespace, so runs of blanks collapse and an empty line gives an empty vector. The
// callers read w[0] unchecked, so a line passed here needs at least one word. "sessions.prune 30"
// becomes {"sessions.prune", "30"}.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The environment is empty, with no database and no point store. That is enough here because the
// tasks are made but not run; running one would need a database.
TEST(Maintenance, MakersCheckTheirArguments) {
  auto env = std::make_shared<const TaskEnv>();
  auto makers = vantreld::jobs::taskMakers(env);
  EXPECT_EQ(makers.size(), 7u);
  // The word list handed to a maker still holds the command in w[0], so "needs 1 argument" means
  // two words. Vacuum, analyze and timeseries.prune accept surplus words, while the commands with
  // a day count insist on the exact number. The accepted mondaymails windows have a start before
  // the end and an end of at most 0: "-7 0" passes, "-7 -7" is empty, "0 -7" is reversed and "-7
  // 1" reaches into the future.
  struct Case {
    const char* line;
    const char* err;  // "" when accepted
  } cases[] = {
      {"vacuum", ""},
      {"vacuum now", ""},
      {"analyze", ""},
      {"analyze x y", ""},
      {"quickview.reap", ""},
      {"timeseries.prune 3", ""},
      {"sessions.prune 30", ""},
      {"sessions.prune +30", ""},
      {"sessions.prune", "sessions.prune command needs 1 argument (no. of days)"},
      {"sessions.prune 30 extra", "sessions.prune command needs 1 argument (no. of days)"},
      {"sessions.prune 0", "bad argument '0' for sessions.prune"},
      {"sessions.prune -3", "bad argument '-3' for sessions.prune"},
      {"sessions.prune ten", "bad argument 'ten' for sessions.prune"},
      {"sessions.prune 3.5", "bad argument '3.5' for sessions.prune"},
      {"sessions.prune 99999999999", "bad argument '99999999999' for sessions.prune"},
      {"eventlog.prune 90", ""},
      {"eventlog.prune", "eventlog.prune command needs 1 argument (no. of days)"},
      {"eventlog.prune 0", "bad argument '0' for eventlog.prune"},
      {"eventlog.prune x1", "bad argument 'x1' for eventlog.prune"},
      {"mondaymails -7 0", ""},
      {"mondaymails -7 -1", ""},
      {"mondaymails -7 0 test", ""},
      {"mondaymails -7", "mondaymails command needs 2 or 3 arguments"},
      {"mondaymails", "mondaymails command needs 2 or 3 arguments"},
      {"mondaymails -7 0 test x", "mondaymails command needs 2 or 3 arguments"},
      {"mondaymails 0 -7", "bad arguments for mondaymails"},
      {"mondaymails -7 1", "bad arguments for mondaymails"},
      {"mondaymails -7 -7", "bad arguments for mondaymails"},
      {"mondaymails 1 2", "bad arguments for mondaymails"},
      {"mondaymails a 0", "bad arguments for mondaymails"},
      {"mondaymails -7 0 TEST", "mondaymails 3rd argument can only be 'test'"},
  };
  for (const auto& c : cases) {
    auto w = split(c.line);
    auto it = makers.find(w[0]);
    // Fatal, because the next step calls through the iterator, which must not be end().
    ASSERT_NE(it, makers.end()) << c.line;
    auto t = it->second("job", w);
    // An empty expected text, seen by its first character being 0, selects the success branch.
    if (*c.err == 0) {
      EXPECT_TRUE(t.ok()) << c.line << ": " << t.error().message();
    } else {
      // Fatal as well: the error message read next exists only when the maker failed.
      ASSERT_FALSE(t.ok()) << c.line;
      EXPECT_EQ(t.error().message(), c.err) << c.line;
    }
  }
}

// Every job of the development configuration is valid.
TEST(Maintenance, DevelopmentConfigJobsAreValid) {
  // The macro has to be a string literal, as the compiler joins it with the path that follows.
  auto cfg = util::LoadConfigFile(VANTREL_SOURCE_DIR "/etc/vantrel/vantrel.cfg");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // With no jobs the loop below would check nothing and still pass.
  ASSERT_FALSE(cfg->CronJob.empty());
  // The jobs are built but not started, so the empty environment does no harm. makeJob looks at
  // the whole job entry, which covers more than calling a maker directly.
  util::cron::Cron c({}, vantreld::jobs::taskMakers(std::make_shared<const TaskEnv>()));
  for (const auto& [name, job] : cfg->CronJob) {
    auto j = c.makeJob(name, job);
    EXPECT_TRUE(j.ok()) << name << ": " << j.error().message();
  }
  // With this address empty, a test run of the weekly mail logs one line and sends nothing.
  EXPECT_EQ(cfg->MondayMailTestTo, "");
}

class MaintenanceDB : public testsupport::MainDBUserTest {
 protected:
  // Copies storer_ at the moment of the call, so a test that swaps in a new store must do so
  // before calling env(). With metrics false the storer stays null, which is how a task learns
  // that metrics are off.
  std::shared_ptr<TaskEnv> env(bool metrics = true) {
    auto e = std::make_shared<TaskEnv>();
    e->db = mdb_;
    if (metrics) e->storer = storer_;
    return e;
  }
  // Makes the task of a command line and runs it.
  void run(const std::shared_ptr<TaskEnv>& e, const std::string& line) {
    auto w = split(line);
    auto makers = vantreld::jobs::taskMakers(e);
    // at() throws on an unknown command instead of adding an empty maker. "nightly" is the job
    // name, and it turns up in the start line as "task: nightly/vacuum starting".
    auto t = makers.at(w[0])("nightly", w);
    // A failure here leaves only run(); the calling test carries on and then fails on its log
    // lines.
    ASSERT_TRUE(t.ok()) << t.error().message();
    (*t)();
  }
  // The fields of the only point, with the time taken checked and left out.
  std::map<std::string, util::metrics::FieldValue> onlyPoint(const std::string& name) {
    auto pts = storer_->points();
    EXPECT_EQ(pts.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value, so the count is checked
    // again by hand before pts[0] is touched.
    if (pts.size() != 1) return {};
    EXPECT_EQ(pts[0].Name, name);
    EXPECT_FALSE(pts[0].Tags.has_value() && !pts[0].Tags->empty());
    auto f = pts[0].Fields.value_or(std::map<std::string, util::metrics::FieldValue>{});
    auto took = f.find("time_taken_sec");
    EXPECT_NE(took, f.end()) << name;
    if (took != f.end()) {
      EXPECT_TRUE(std::holds_alternative<double>(took->second));
      EXPECT_GE(std::get<double>(took->second), 0.0);
      // The duration differs from run to run; without it the caller can compare the remaining
      // fields exactly.
      f.erase(took);
    }
    return f;
  }

  std::shared_ptr<testsupport::PointStore> storer_ = std::make_shared<testsupport::PointStore>();
};

// Matches durations such as "1.5ms", "2m3.5s" or "1h0m0s". It is meant for regex_search, since the
// prune tasks append ", deleted 2 rows" after the duration.
const std::regex kTook(R"(completed successfully in [0-9.]+(ns|µs|ms|s|m[0-9.]+s|h[0-9]+m[0-9.]+s))");

TEST_F(MaintenanceDB, VacuumAndAnalyze) {
  for (const char* word : {"vacuum", "analyze"}) {
    SCOPED_TRACE(word);
    // A new store per round, because onlyPoint expects exactly one point. It has to be replaced
    // before env() picks it up.
    storer_ = std::make_shared<testsupport::PointStore>();
    testsupport::LogCapture log;
    run(env(), word);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 2u) << log.text();
    EXPECT_EQ(m[0], std::string("task: nightly/") + word + " starting");
    EXPECT_TRUE(std::regex_match(m[1], std::regex(std::string("task: ") + word + " completed successfully in .+")))
        << m[1];
    EXPECT_TRUE(std::regex_search(m[1], kTook)) << m[1];
    // Once the time taken is removed no field may be left, as these two commands have no row count
    // or days to report.
    EXPECT_TRUE(onlyPoint(std::string("task_") + word).empty());
  }
}

// VACUUM cannot run inside a transaction block: the task only works on the
// pool outside any transaction. A closed pool makes it fail.
TEST_F(MaintenanceDB, VacuumFailureLogsAndRecordsNothing) {
  // The pool is closed but the pointer stays set, so the task gets as far as using the database
  // and fails there.
  mdb_->Fini();
  testsupport::LogCapture log;
  run(env(), "vacuum");
  auto lines = log.with("task: vacuum failed: ");
  EXPECT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(storer_->points().empty());
  // Drops the fixture's reference to the closed database before teardown starts.
  mdb_.reset();
}

TEST_F(MaintenanceDB, PrunesDeleteOldRows) {
  // Two rows are past their valid_until and one has an hour left, so the reaper should delete 2
  // and leave "c".
  sql("INSERT INTO quick (slug, data, valid_until, code) VALUES "
      "('a', '{}', now() - '1 hour'::interval, 'c'), ('b', '{}', now() - '1 day'::interval, 'c'), "
      "('c', '{}', now() + '1 hour'::interval, 'c')");
  // The ages lie on both sides of the 30 day limit: 31 and 40 days go, 29 days stays.
  sql("INSERT INTO sessions (id, user_id, created) VALUES "
      "('s1', " + std::to_string(uid_) + ", now() - '31 days'::interval), "
      "('s2', " + std::to_string(uid_) + ", now() - '40 days'::interval), "
      "('s3', " + std::to_string(uid_) + ", now() - '29 days'::interval)");
  sql("INSERT INTO event_log (at, evtype) VALUES (now() - '91 days'::interval, 'old'), (now(), 'new')");

  struct Case {
    const char* line;
    const char* word;
    const char* done;  // the completion line up to " in "
    const char* measurement;
    // Both numbers are int64_t because a variant compares equal only if the held type matches too,
    // and these values go straight into the expected field map.
    int64_t deleted;
    int64_t days;  // 0: no "days" field
    const char* left;  // what remains
    const char* rows;
  } cases[] = {
      {"quickview.reap", "quickview.reap", "task: quickview.reap completed successfully", "task_quickview_reap", 2, 0,
       "SELECT string_agg(slug, ',') FROM quick", "c"},
      {"sessions.prune 30", "sessions.prune", "task: sessions.prune (30 days) completed successfully",
       "task_sessions_prune", 2, 30, "SELECT string_agg(id, ',') FROM sessions", "s3"},
      {"eventlog.prune 90", "eventlog.prune", "task: eventlog.prune (90 days) completed successfully",
       "task_eventlog_prune", 1, 90, "SELECT string_agg(evtype, ',') FROM event_log", "new"},
      {"timeseries.prune", "timeseries.prune", "task: timeseries.prune completed successfully",
       "task_timeseries_prune", 0, 0, "SELECT count(*)::text FROM timeseries", "0"},
  };
  // The cases share one database, but each counts rows in a table of its own, so their order does
  // not matter. The timeseries table is empty and shows that deleting 0 rows still logs and
  // records a point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    storer_ = std::make_shared<testsupport::PointStore>();
    testsupport::LogCapture log;
    run(env(), c.line);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 2u) << log.text();
    EXPECT_EQ(m[0], std::string("task: nightly/") + c.word + " starting");
    // rfind with position 0 is a prefix test: it can match only at the start of the line.
    EXPECT_EQ(m[1].rfind(std::string(c.done) + " in ", 0), 0u) << m[1];
    EXPECT_TRUE(std::regex_search(m[1], kTook)) << m[1];
    EXPECT_TRUE(m[1].ends_with(", deleted " + std::to_string(c.deleted) + " rows")) << m[1];
    std::map<std::string, util::metrics::FieldValue> want{{"deleted_count", c.deleted}};
    // A days value of 0 means the command takes no limit, and then the point must lack the field
    // altogether, not carry a 0.
    if (c.days) want["days"] = c.days;
    EXPECT_EQ(onlyPoint(c.measurement), want);
    EXPECT_EQ(sqlValue(c.left), c.rows);
  }
}

TEST_F(MaintenanceDB, FailingPruneLogsItsDays) {
  mdb_->Fini();
  testsupport::LogCapture log;
  run(env(), "sessions.prune 7");
  run(env(), "quickview.reap");
  auto m = log.with("task: ");
  // Two lines per run: m[0] and m[2] are the starts, m[1] and m[3] the failures.
  ASSERT_EQ(m.size(), 4u) << log.text();
  EXPECT_EQ(m[1].rfind("task: sessions.prune (7 days) failed: ", 0), 0u) << m[1];
  EXPECT_EQ(m[3].rfind("task: quickview.reap failed: ", 0), 0u) << m[3];
  EXPECT_TRUE(storer_->points().empty());
  mdb_.reset();
}

TEST_F(MaintenanceDB, MetricsOffLogsAlike) {
  // A session 3 days old against a limit of 1 day gives exactly one deletion, which is still
  // worded "1 rows".
  sql("INSERT INTO sessions (id, user_id, created) VALUES ('s1', " + std::to_string(uid_) +
      ", now() - '3 days'::interval)");
  testsupport::LogCapture log;
  run(env(false), "sessions.prune 1");
  auto m = log.messages();
  ASSERT_EQ(m.size(), 2u) << log.text();
  EXPECT_TRUE(m[1].ends_with(", deleted 1 rows")) << m[1];
  // The fixture's store exists but was not handed to the task, so it has to stay empty.
  EXPECT_TRUE(storer_->points().empty());
}

}  // namespace
