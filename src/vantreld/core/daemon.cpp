/*
 * Runs the process from its entry point to its exit status. Start fills the shared context step by
 * step, and steps that need undoing push a closure onto cleanup_. A fatal error and an orderly
 * Stop both unwind that stack, so whatever was started last is stopped first. Between the two,
 * Loop hands one signal at a time to OnSignal, which reloads the configuration on SIGHUP and ends
 * the loop on SIGTERM or SIGINT.
 */
#include "vantreld/core/daemon.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/maindb.h"
#include "util/log.h"
#include "util/mailchimp/mailchimp.h"
#include "util/metrics/influxdb.h"
#include "vantreld/core/sdnotify.h"
#include "vantreld/intake/restapi.h"
#include "vantreld/core/sitecfg.h"
#include "vantreld/core/signals.h"
#include "vantreld/core/tasks.h"

namespace vantreld {

namespace {

void logStart(const std::string& path) {
  // A non-empty string is the error text; it goes to stdout and start-up carries on.
  auto err = util::log::open_file(path);
  if (!err.empty()) {
    std::printf("unable to open log file: %s\n", err.c_str());
    std::printf("logs will be printed to stderr\n");
    std::fflush(stdout);
  }
}

// Every client connection is a descriptor: the usual soft limit of 1024
// would refuse clients long before the server is busy. Everything in the
// process waits with poll, so descriptors above 1024 are safe.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // The target is the hard limit, or 1048576 when that is unlimited. A soft limit of 1024 under a
  // hard limit of 4096 becomes 4096; one already at the target is left alone.
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

Daemon::Daemon(AppContext& app, Options o) : opt_(std::move(o)), g_(app) {}

Daemon::~Daemon() = default;

void Daemon::runCleanup() {
  while (!cleanup_.empty()) {
    // Taken off the stack before it runs, so no entry runs twice and a later call finds only what
    // is left.
    auto f = std::move(cleanup_.back());
    cleanup_.pop_back();
    f();
  }
}

bool Daemon::fail() {
  runCleanup();
  VLOG("{} exiting, bye", kProgram);
  return false;
}

bool Daemon::Start(StartupSignals* early) {
  if (!opt_.logFile.empty()) logStart(opt_.logFile);
  VLOG("\n{}", std::string(80, '-'));
  VLOG("{} v{}/{} starting with pid {}", kProgram, kVersion, kRevision, ::getpid());

  if (!configLoad(g_.config, opt_.configFile).ok()) return fail();
  // A snapshot for the rest of start-up: a later reload changes the live record, not the values
  // already passed on from here.
  const util::Config cfg = g_.config.Get();

  auto ext = fixURLs(cfg);
  if (!ext) return fail();
  g_.ext = *ext;

  auto tmpl = std::make_shared<util::TemplateDir>();
  if (!tmpl->Load(opt_.mailTemplateDir).ok()) return fail();
  g_.mailTemplates = std::move(tmpl);
  g_.slack = util::NewSlackNotifier(kNotifyTimeout, kNotifyAttempts);
  g_.pagerDuty = util::NewPagerDutyNotifier(kNotifyTimeout, kNotifyAttempts);
  g_.victorOps = util::NewVictorOpsNotifier(kNotifyTimeout, kNotifyAttempts);
  g_.xMatters = util::NewXMattersNotifier(kNotifyTimeout, kNotifyAttempts);

  if (!cfg.InfluxDB.Addr.empty()) {
    auto m = std::make_shared<util::metrics::InfluxDB>();
    // Metrics are optional: on failure the storer stays null and start-up continues. This has to
    // come before the database handle is made, which is given the storer.
    if (auto e = m->Connect(cfg.InfluxDB); !e.ok()) {
      VLOG("influxdb: failed to init, metrics disabled: {}", e);
    } else {
      g_.storer = m;
      cleanup_.push_back([m] { m->Close(); });
      VLOG("influxdb: sending metrics to {}", util::MaskURL(cfg.InfluxDB.Addr));
    }
  }

  if (!cfg.MailChimp.APIKey.empty()) util::mailchimp::Init(cfg.MailChimp.APIKey);

  auto mdb = db::NewMainDB(cfg.DSN, g_.storer);
  mdb->SetTaskRunner([](std::function<void()> f) { goTask("lock file", std::move(f)); });
  mdb->SetReportTransactions(static_cast<size_t>(cfg.ReportTransactions));
  if (!mdb->Init().ok()) return fail();
  // Pushed only once Init has succeeded. Its place in the stack makes Fini run after the web front
  // end and scheduler have stopped, but before the metrics connection closes.
  cleanup_.push_back([mdb] { mdb->Fini(); });
  g_.db = mdb;

  if (!siteConfigPrep(*mdb, g_.siteConfig).ok()) return fail();

  auto sched = opt_.seams.newScheduler ? opt_.seams.newScheduler(g_, cfg.CronJob) : nullptr;
  if (sched) {
    if (!sched->Start().ok()) return fail();
    // std::function needs a copyable callable, so the closure holds the scheduler through a
    // shared_ptr, which also keeps it alive until clean-up.
    cleanup_.push_back([s = std::shared_ptr<Scheduler>(std::move(sched))] { s->Stop(); });
  }

  auto rest = newRestAPI(mdb, g_);
  auto web = opt_.seams.newWebFrontEnd ? opt_.seams.newWebFrontEnd(g_) : nullptr;
  if (web) {
    if (!web->Start(mdb, rest).ok()) return fail();
    cleanup_.push_back([w = std::shared_ptr<WebFrontEnd>(std::move(web))] { w->Stop(); });
  }

  // Start-up is done: a stop signal from here on waits for the loop.
  if (early) early->Release();

  mdb->ReportEvent("start", db::EventInfo{{"pid", static_cast<int64_t>(::getpid())},
                                         {"version", kVersion},
                                         {"githead", kRevision}});

  sdNotify("READY=1");
  return true;
}

bool Daemon::OnSignal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      return false;
    case SIGHUP:
      (void)configReload(g_.config, opt_.configFile);  // a failure is logged; the old settings stay
      return true;
    default:
      return true;  // every other signal is ignored
  }
}

void Daemon::Loop() {
  while (OnSignal(NextSignal())) {
  }
}

int Daemon::Stop() {
  sdNotify("STOPPING=1");
  // Reported before the clean-up, which shuts the database handle down.
  if (g_.db) g_.db->ReportEvent("stop", db::EventInfo{{"pid", static_cast<int64_t>(::getpid())}});
  runCleanup();
  VLOG("{} exiting, bye", kProgram);
  return 0;
}

int Run(AppContext& app, Options o) {
  BlockSignals();
  // A start-up that hangs (on a database that never answers) still stops.
  StartupSignals early([](int sig) {
    VLOG("signal {} during start-up", sig);
    VLOG("{} exiting, bye", kProgram);
    util::log::flush();
  });
  Daemon d(app, std::move(o));
  // Start has already undone its own steps on failure, so Stop is not called here.
  if (!d.Start(&early)) return 1;
  d.Loop();
  // A second stop signal ends a shutdown that hangs.
  DefaultStopSignals();
  return d.Stop();
}

int Main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Vantrel v%s %s\n", kVersion, kRevision);
    std::printf("Copyright (c) The Vantrel authors. All rights reserved.\n");
    return 0;
  }
  raiseOpenFileLimit();
  // Never destroyed: background tasks still running while the process
  // exits must not see it go away.
  auto* app = new AppContext();
  return Run(*app);
}

}  // namespace vantreld
