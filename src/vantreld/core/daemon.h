// The daemon: start-up, signal loop and shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/config.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/core/seams.h"
#include "vantreld/core/signals.h"

namespace vantreld {

struct Options {
  std::string logFile = kLogFile;  // empty: keep the current logger
  std::string configFile = util::kConfigFile;
  std::string mailTemplateDir = kMailTemplateDir;
  Seams seams = DefaultSeams();
};

class Daemon {
 public:
  // Start-up fills app in; it must outlive every task the daemon starts.
  explicit Daemon(AppContext& app, Options o = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Start-up up to "READY=1". False: a fatal step failed, the steps done so
  // far were cleaned up and the "exiting" line was written; exit status 1.
  // early, when given, is released once start-up is done.
  bool Start(StartupSignals* early = nullptr);

  // What the main loop does with one signal: false to leave the loop.
  bool OnSignal(int sig);

  // Waits for signals until SIGTERM or SIGINT.
  void Loop();

  // Shutdown after the loop; returns the exit status (0).
  int Stop();

 private:
  bool fail();
  void runCleanup();

  Options opt_;
  AppContext& g_;
  // Clean-up of the steps done, run in reverse order.
  std::vector<std::function<void()>> cleanup_;
};

// The daemon's whole run over app: signals, start-up, loop, shutdown.
// Returns the exit status.
int Run(AppContext& app, Options o = {});

// The program entry: "--version" alone prints the version, anything else
// runs the daemon over an application context of its own.
int Main(int argc, char** argv);

}  // namespace vantreld
