// The application context: the values the daemon's parts share. Main makes
// the one context and hands it by reference to start-up, which fills it in
// before the web front end and the scheduler start and hands it down; after
// that only the live configuration changes (under its own lock), the rest is
// read-only and safe across threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/config.h"
#include "util/metrics/point.h"
#include "util/notify.h"
#include "util/result.h"
#include "util/template_dir.h"
#include "util/template_set.h"

#include "db/settings.h"

namespace db {
class MainDB;
}

namespace vantreld {

inline constexpr const char* kProgram = "vantrel";  // the program word of log lines
inline constexpr const char* kVersion = VANTREL_VERSION;
inline constexpr const char* kRevision = VANTREL_REVISION;

inline constexpr const char* kLogFile = "var/log/vantrel/vantrel.log";
inline constexpr const char* kMailTemplateDir = "usr/share/vantrel/templates-email";

// The configuration record as the daemon runs with it. Readers after
// start-up copy what they need under the shared lock; a reload swaps a
// whole new record in under the exclusive lock.
class LiveConfig {
 public:
  util::Config Get() const {
    std::shared_lock l(mu_);
    return cfg_;
  }
  // Runs f with the record under the shared lock and returns its result.
  template <typename F>
  auto With(F&& f) const {
    std::shared_lock l(mu_);
    return f(static_cast<const util::Config&>(cfg_));
  }
  void Set(util::Config c) {
    std::unique_lock l(mu_);
    cfg_ = std::move(c);
  }

  // Decodes the file over a copy of the record and swaps the copy in; keys
  // absent from the file keep their values. A file that does not load
  // changes nothing and its error is returned.
  util::Error LoadFrom(const std::string& path);

 private:
  mutable std::shared_mutex mu_;
  std::mutex write_mu_;  // one loader at a time, so no update is lost
  util::Config cfg_;
};

// The external URL values: the full URL (scheme, "://", host, path prefix)
// and the path prefix, both ending in "/".
struct ExtURLs {
  std::string Full = util::kDefaultExtURLFull;
  std::string Path = util::kDefaultExtURLPath;
  bool operator==(const ExtURLs&) const = default;
};

// Time-out and attempts of the daemon's notifiers.
inline constexpr std::chrono::seconds kNotifyTimeout{5};
inline constexpr int kNotifyAttempts = 3;

// Site configuration entry 1: the site secret.
inline constexpr int kSiteSecretKey = 1;

struct AppContext {
  LiveConfig config;
  ExtURLs ext;
  std::shared_ptr<const util::TemplateDir> mailTemplates;
  util::metrics::StorerPtr storer;  // nullptr: metrics off
  std::shared_ptr<db::MainDB> db;   // the storage handle, for scheduled tasks
  db::SiteConfig siteConfig;
  util::TemplateFuncs pageFuncs;  // functions of the page templates
  // The notifiers of alerting and change alerts (5 s, 3 attempts each).
  std::shared_ptr<const util::SlackNotifier> slack;
  std::shared_ptr<const util::PagerDutyNotifier> pagerDuty;
  std::shared_ptr<const util::VictorOpsNotifier> victorOps;
  std::shared_ptr<const util::XMattersNotifier> xMatters;
};

// Decodes "etc/vantrel/vantrel.cfg" (or path) over the live record; logs
// "failed to load config file ..." on failure.
util::Error configLoad(LiveConfig& live, const std::string& path = util::kConfigFile);

// The SIGHUP reload: logs "config file reloaded", or "error in config file,
// not reloading: ..." and changes nothing.
util::Error configReload(LiveConfig& live, const std::string& path = util::kConfigFile);

// Derives the external URL values from cfg.ExtURL; logs and fails when it
// does not parse.
util::Result<ExtURLs> fixURLs(const util::Config& cfg);

}  // namespace vantreld
