// Alert notification: the background task that follows an accepted report,
// evaluates the server's alerting rules, stores the new status and, when it
// changed, notifies by mail, Slack, PagerDuty, VictorOps and xMatters; and
// the value formatters that the alert texts (and other mails) use.
//
// Thread safety: every function here may run on many tasks at once. A task
// owns what it uses by shared pointers (the storage handle, the report, the
// notifier environment), so it may outlive the request that started it and
// the daemon's shutdown; when storage has been closed it ends quietly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/alerts.h"
#include "statora/model.h"
#include "util/config.h"
#include "util/metrics/point.h"
#include "util/notify.h"
#include "util/template_dir.h"

namespace db {
class MainDB;
}

namespace vantreld {

struct AppContext;

// What alerting and change alerting send with. Read-only once made.
struct AlertEnv {
  std::string extURL;  // full external URL, ending in "/"
  std::shared_ptr<const util::TemplateDir> templates;
  std::function<util::SMTPConfig()> smtp;  // the live SMTP settings at the time of a mail
  std::shared_ptr<const util::SlackNotifier> slack;
  std::shared_ptr<const util::PagerDutyNotifier> pagerDuty;
  std::shared_ptr<const util::VictorOpsNotifier> victorOps;
  std::shared_ptr<const util::XMattersNotifier> xMatters;
  util::metrics::StorerPtr storer;  // nullptr: metrics off
};

// The daemon's environment, from the application context. The SMTP settings
// are read from its live configuration at each mail: app must outlive the
// environment.
std::shared_ptr<const AlertEnv> makeAlertEnv(const AppContext& app);

// One breached result, as the alert templates see it.
struct humanInfoItem {
  std::string Text;        // the rule's description with its thresholds
  std::string ObjectName;  // what breached
  std::string ObjectLink;  // the web page of that object
  std::string Current;     // the breaching value, formatted by its units
  std::string FullQuery;   // statement rules: the whole statement text
  size_t RuleIndex = 0;    // the rule's place in the settings (not shown)
};

struct humanInfo {
  std::string Server;
  std::string At;          // report time, "2019-05-01 12:00:00 UTC"
  std::string ServerLink;  // the server's page
  std::vector<humanInfoItem> Criticals;
  std::vector<humanInfoItem> Warnings;
  int64_t Total = 0;  // breached results in the new status
};

// Does the new status differ from the previous one in anything but values?
bool shouldNotify(const api::AlertStatus& prev, const api::AlertStatus& curr);
// The breached results as texts; nullopt when the settings hold a
// different number of rules than the status holds lists.
std::optional<humanInfo> makeHuman(std::string_view extURL, const std::string& server, const statora::Model& report,
                                   const api::AlertSettings& settings, const api::AlertStatus& status);
// The description of a rule with its thresholds; empty for unknown types.
std::string ruleText(const api::AlertingRule& r);
// The value of a result formatted by its units ("12", "1.5 KiB", "45s", "80%").
std::string fmtStatusValue(const api::AlertingRuleStatus& st);
// The object of a result as the alert texts name it: "db", "db.table", the
// tablespace, the start of the statement text, or else the server.
std::string statusObjectName(const api::AlertingRuleStatus& st, const std::string& server);

// Value formatters.
std::string fmtFloat(double x);  // shortest form; over 4 decimals cut to 1
std::string fmtBytes(double x);  // "512 bytes", "1.5 KiB", "2 MiB"
std::string fmtTime(double seconds);  // "45s", "1m30s", "1h0m0s"
// A Unix time in UTC: "2019-05-01 12:00:00 UTC".
std::string fmtTimeForAlerts(int64_t unixSeconds);
// RFC 3339 in UTC without fractions: "2019-05-01T12:00:00Z".
std::string fmtRFC3339(int64_t unixSeconds);
// A duration in the short form of the log lines ("1.52ms", "2.1s").
std::string fmtDuration(std::chrono::nanoseconds d);

// The server's page: extURL + "server/" + the escaped name + "/".
std::string serverLink(std::string_view extURL, std::string_view server);

// Text from the monitored server made safe for a Slack template whose "@L"
// and "@R" become "<" and ">": an "@" before "L" or "R" gets a zero-width
// space behind it. slackSafeLink does the same for a link by writing "@"
// as "%40", which leaves the link working.
std::string slackSafe(std::string_view s);
std::string slackSafeLink(std::string_view s);
// The rendered Slack text with the template's markers turned into brackets.
std::string slackBrackets(std::string text);

// Sends one HTML mail with the live SMTP settings.
util::Error sendAlertMail(const AlertEnv& env, const std::vector<std::string>& to, const std::string& subject,
                          const std::string& body);

// Is the storage handle closed (or never opened)? Tasks then end quietly.
bool storageClosed(const db::MainDB& db);

// Evaluates the server's alerting rules against the report, stores the new
// status and notifies when it changed.
void doAlerting(const AlertEnv& env, std::shared_ptr<db::MainDB> db, std::string apiKey, std::string server,
                std::shared_ptr<const statora::Model> report);

// Compares the previous report (JSON text, empty for none) with the new one
// under the server's change-alert rules and notifies the changes
// (vantreld/alerting/chcheck.h).
void doChangeAlerting(const AlertEnv& env, std::shared_ptr<db::MainDB> db, std::string apiKey, std::string server,
                      std::string prevJSON, std::shared_ptr<const statora::Model> report);

}  // namespace vantreld
