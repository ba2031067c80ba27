/*
 * Turns a server's report into a stored alert status and, when that status has changed, into
 * messages. doAlerting drives it: it loads the settings with the previous status, evaluates the
 * rules, stores the result, and only then compares old and new. On a change, makeHuman converts
 * the breaches into display texts and links, using the formatters at the top, and notifyAlert
 * sends these to the configured targets. Rules and their statuses are matched by index throughout,
 * so both lists must keep the same order. The services used for sending come bundled in an
 * AlertEnv built by makeAlertEnv.
 */
#include "vantreld/alerting/alerting.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "api/codes/rules.h"
#include "db/maindb.h"
#include "util/log.h"
#include "util/mail.h"
#include "util/utf8.h"
#include "util/web/router.h"
#include "vantreld/alerting/check.h"
#include "vantreld/core/appcontext.h"

namespace vantreld {

namespace rule = api::rule;

// ---- formatters ----

std::string fmtFloat(double x) {
  char buf[512];
  // Without a precision, to_chars writes the shortest digits that read back as the same number, so
  // 5.0 gives "5" and 0.1 gives "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
  // More than four decimals are cut to one, not rounded: 2.34567 becomes "2.3", while 2.3456 stays
  // whole.
  if (auto dot = s.find('.'); dot != std::string::npos && s.size() - dot - 1 > 4) s.resize(dot + 2);
  return s;
}

// Picks the first unit whose upper bound lies above x: 1536 gives "1.5 KiB" and 2097152 gives "2
// MiB". Values below 1024, negative ones included, are shown as whole bytes.
std::string fmtBytes(double x) {
  if (x == 0) return "0";
  if (x < 1024) return fmt::format("{} bytes", truncToInt64(x));
  static constexpr struct {
    double below, div;
    const char* unit;
  } kSteps[] = {{1048576.0, 1024.0, "KiB"},
                {1073741824.0, 1048576.0, "MiB"},
                {1099511627776.0, 1073741824.0, "GiB"},
                {INFINITY, 1099511627776.0, "TiB"}};
  for (const auto& st : kSteps) {
    // The second test lets the last step take infinity and NaN too, for which x < below is false,
    // so the loop always returns.
    if (x < st.below || st.below == INFINITY) {
      std::string v = fmt::format("{:.1f}", x / st.div);
      if (v.size() > 2 && v.compare(v.size() - 2, 2, ".0") == 0) v.resize(v.size() - 2);
      return v + " " + st.unit;
    }
  }
  return {};
}

// Works in integer nanoseconds to round: 89.5 seconds splits into 89 and a rest of 500000000,
// which rounds up to 90 and prints "1m30s".
std::string fmtTime(double seconds) {
  int64_t ns = truncToInt64(seconds * 1e9);
  // Round to whole seconds, halves away from zero.
  int64_t s = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest >= 500000000) ++s;
  if (rest <= -500000000) --s;
  std::string out;
  uint64_t u = s < 0 ? uint64_t(0) - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  if (s < 0) out += '-';
  uint64_t h = u / 3600, m = u % 3600 / 60, sec = u % 60;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are kept once there are hours, even when zero, so 3600 seconds reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", sec);
  return out;
}

namespace {

std::tm utcTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // Fills the caller's structure, unlike gmtime, which returns a shared one.
  gmtime_r(&t, &tm);
  return tm;
}

// v with `digits` decimals, trailing zeros (and a bare point) removed.
std::string fracText(uint64_t whole, uint64_t frac, int digits) {
  // frac counts units of the last decimal place and must be below 10 to the power of digits.
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // The padding keeps the leading zeros: 1050 ns arrives as whole 1 and frac 50 with three digits,
  // becomes "050", then "05", and gives "1.05". Unpadded it would read 1.5.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string fmtTimeForAlerts(int64_t unixSeconds) {
  std::tm tm = utcTime(unixSeconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The calendar fields are in UTC, which is what the fixed "Z" states.
std::string fmtRFC3339(int64_t unixSeconds) {
  std::tm tm = utcTime(unixSeconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Below one second a single unit is used, with its fraction: 1500000 ns gives "1.5ms". From one
// second on it is split into hours, minutes and seconds, so 61.25 seconds gives "1m1.25s".
std::string fmtDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // directly would overflow.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fracText(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + fracText(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fracText(s, frac, 9) + "s";
}

// ---- status comparison ----

bool shouldNotify(const api::AlertStatus& prev, const api::AlertStatus& curr) {
  // The sizes are compared first because the loop below indexes both lists with the same
  // positions.
  if (prev.Version != curr.Version || prev.RuleStatus.size() != curr.RuleStatus.size()) return true;
  for (size_t i = 0; i < prev.RuleStatus.size(); ++i) {
    const auto &a = prev.RuleStatus[i], &b = curr.RuleStatus[i];
    if (a.size() != b.size()) return true;
    for (size_t j = 0; j < a.size(); ++j) {
      // Value is left out on purpose of the comparison: a breach whose figure moves from 85 to 90
      // is not news, but a different status or object at the same position is.
      if (a[j].Status != b[j].Status || a[j].Database != b[j].Database || a[j].Table != b[j].Table ||
          a[j].Tablespace != b[j].Tablespace || a[j].Query != b[j].Query)
        return true;
    }
  }
  return false;
}

// ---- texts for people ----

std::string serverLink(std::string_view extURL, std::string_view server) {
  // Nothing is put between the two parts, so extURL must end in a slash. The result ends in one as
  // well, and makeHuman appends to it directly.
  return std::string(extURL) + "server/" + util::web::EscapePathSegment(server) + "/";
}

// Counts are worded with the integer d, measured amounts and percentages with f, and the unit name
// is read from Unit1 as bytes or as time depending on the rule. A rule type without a case gives
// an empty text.
std::string ruleText(const api::AlertingRule& r) {
  const int64_t d = truncToInt64(r.Value1);
  const std::string f = fmtFloat(r.Value1);
  const std::string_view B = byteUnitName(r.Unit1), T = timeUnitName(r.Unit1);
  switch (r.RuleType) {
    case rule::WALFiles: return fmt::format("WAL: number of files is greater than {}", d);
    case rule::WALReadyFiles: return fmt::format("WAL: number of files ready for archiving is greater than {}", d);
    case rule::InactiveSlots:
      return fmt::format("Replication: number of inactive replication slots is greater than {}", d);
    case rule::ReplWriteLag: case rule::ReplFlushLag: case rule::ReplReplayLag:
      return fmt::format("Replication: Primary: {} lag bytes is greater than {} {}",
                         r.RuleType == rule::ReplWriteLag   ? "write"
                         : r.RuleType == rule::ReplFlushLag ? "flush"
                                                            : "replay",
                         f, B);
    case rule::StandbyLagBytes: return fmt::format("Replication: Standby: replay lag is greater than {} {}", f, B);
    case rule::StandbyLagTime: return fmt::format("Replication: Standby: replay lag is greater than {} {}", f, T);
    case rule::BackendsWaitingLocks: return fmt::format("Number of backends waiting for locks is greater than {}", d);
    case rule::BackendsIdleInTx: return fmt::format("Number of backends idling in transaction is greater than {}", d);
    case rule::LongTransactions:
      // The one rule with two thresholds: Value1, in Unit1, is how long a transaction may stay
      // open, and Value2 is how many backends may exceed that.
      return fmt::format("Number of backends with transaction open for more than {} {} is greater than {}", f, T,
                         truncToInt64(r.Value2));
    case rule::TxIDAge: return fmt::format("Transaction ID range is greater than {} billion", f);
    case rule::CheckpointAge: return fmt::format("Time since last checkpoint is greater than {} {}", f, T);
    case rule::DBBackends: return fmt::format("Number of backends is greater than {}", d);
    case rule::DBConnLimitPct: return fmt::format("Number of backends is greater than {}% of maximum allowed", f);
    case rule::DBCommitPct: return fmt::format("Commit ratio is less than {}%", f);
    case rule::DBFrozenXIDAgePct:
      return fmt::format("Transaction ID age is greater than {}% of autovacuum_freeze_max_age setting", f);
    case rule::DBSize: return fmt::format("Database size is greater than {} {}", f, B);
    case rule::DBDisabledTriggers: return fmt::format("Disabled trigger count is greater than {}", d);
    case rule::DBCacheHitPct: return fmt::format("Cache hit ratio is less than {}%", f);
    case rule::TableAutovacuumAge: return fmt::format("Time since last auto vacuum is greater than {} {}", f, T);
    case rule::TableAutoanalyzeAge: return fmt::format("Time since last auto analyze is greater than {} {}", f, T);
    case rule::TableVacuumAge: return fmt::format("Time since last manual vacuum is greater than {} {}", f, T);
    case rule::TableAnalyzeAge: return fmt::format("Time since last manual analyze is greater than {} {}", f, T);
    case rule::TableBloat: return fmt::format("Bloat is greater than {} {}", f, B);
    case rule::TableBloatPct: return fmt::format("Bloat is greater than {}% of table size", f);
    case rule::TableSize: return fmt::format("Table size is greater than {} {}", f, B);
    case rule::TableCacheHitPct: return fmt::format("Cache hit ratio is less than {}%", f);
    case rule::TablespaceSize: return fmt::format("Tablespace size is greater than {} {}", f, B);
    case rule::TablespaceDiskFreePct: return fmt::format("Free disk space is less than {}%", f);
    case rule::TablespaceInodesFreePct: return fmt::format("Free inodes is less than {}%", f);
    case rule::StmtMaxTime: return fmt::format("Max time taken by query is greater than {} {}", f, T);
    case rule::StmtMeanTime: return fmt::format("Average time taken by query is greater than {} {}", f, T);
    default: return {};
  }
}

// The unit string selects the format, and an empty one means a plain count. A unit not listed here
// prints two decimals and no unit, so 3.14159 gives "3.14".
std::string fmtStatusValue(const api::AlertingRuleStatus& st) {
  if (st.Units == "%") return fmtFloat(st.Value) + "%";
  if (st.Units == "bytes") return fmtBytes(st.Value);
  if (st.Units.empty()) return std::to_string(truncToInt64(st.Value));
  if (st.Units == "seconds") return fmtTime(st.Value);
  return fmt::format("{:.2f}", st.Value);
}

namespace {

// Limits the name made from a query; the whole statement travels separately in FullQuery.
constexpr size_t kQueryNameBytes = 20;

}  // namespace

// The first field that is set names the object, in the order database, tablespace, query. Database
// "shop" with table "items" gives "shop.items", and a status with none of them concerns the server
// itself.
std::string statusObjectName(const api::AlertingRuleStatus& st, const std::string& server) {
  if (!st.Database.empty()) return st.Table.empty() ? st.Database : st.Database + "." + st.Table;
  if (!st.Tablespace.empty()) return st.Tablespace;
  if (!st.Query.empty()) return std::string(util::cutUTF8(st.Query, kQueryNameBytes));
  return server;
}

std::optional<humanInfo> makeHuman(std::string_view extURL, const std::string& server, const statora::Model& report,
                                   const api::AlertSettings& settings, const api::AlertStatus& status) {
  // The loop below pairs rule i with status list i, so lists of different length cannot be
  // matched. The empty result makes doAlerting send nothing.
  if (settings.Rules.size() != status.RuleStatus.size()) {
    VLOG("internal error: expected len rules {} = len status {}", settings.Rules.size(), status.RuleStatus.size());
    return std::nullopt;
  }
  humanInfo h;
  h.Server = server;
  h.At = fmtTimeForAlerts(report.Metadata.At);
  h.ServerLink = serverLink(extURL, server);
  const std::string& base = h.ServerLink;
  for (size_t i = 0; i < settings.Rules.size(); ++i) {
    const auto& rule = settings.Rules[i];
    for (const auto& st : status.RuleStatus[i]) {
      // Only breaches are counted and listed, so a Total of 0 means that no rule is breached;
      // doAlerting relies on this to recognise a resolved alert.
      if (st.Status != api::rule::Breached) continue;
      ++h.Total;
      humanInfoItem item;
      // The position is kept because the warning and critical lists lose it, and the PagerDuty key
      // is built from it.
      item.RuleIndex = i;
      item.ObjectName = statusObjectName(st, server);
      // The fields are tested in the same order as in statusObjectName, so the link and the name
      // refer to the same object.
      if (!st.Database.empty()) {
        item.ObjectLink = base + "db/" + util::web::EscapePathSegment(st.Database);
        if (!st.Table.empty()) item.ObjectLink += "/" + util::web::EscapePathSegment(st.Table);
      } else if (!st.Tablespace.empty()) {
        // The link has no part for the single tablespace; its name appears in ObjectName only.
        item.ObjectLink = base + "tblspc";
      } else if (!st.Query.empty()) {
        item.ObjectLink = base + "alerts";
        item.FullQuery = st.Query;
      } else {
        item.ObjectLink = base;
      }
      item.Current = fmtStatusValue(st);
      item.Text = ruleText(rule);
      (rule.Warn ? h.Warnings : h.Criticals).push_back(std::move(item));
    }
  }
  return h;
}

// ---- Slack text safety ----

namespace {

// Invisible in the message, but enough to separate the two characters of a marker.
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";

}  // namespace

// slackBrackets later turns each "@L" and "@R" of the rendered message into an angle bracket,
// which Slack reads as markup. A pair occurring inside a value is split here so that it stays
// plain text; an "@" before other characters is left alone.
std::string slackSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '@' && i + 1 < s.size() && (s[i + 1] == 'L' || s[i + 1] == 'R')) out += kZeroWidthSpace;
  }
  return out;
}

// An invisible character would alter the address, so in links "@" is percent-encoded instead; that
// also leaves no marker for slackBrackets to find.
std::string slackSafeLink(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '@')
      out += "%40";
    else
      out += c;
  }
  return out;
}

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing the pattern is not
  // replaced again. The pattern must not be empty, as an empty one would match without end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

// Meant for the finished message, after the values have gone through slackSafe or slackSafeLink:
// "@Lx@R" becomes "<x>".
std::string slackBrackets(std::string text) {
  replaceAll(text, "@L", "<");
  replaceAll(text, "@R", ">");
  return text;
}

// ---- sending ----

bool storageClosed(const db::MainDB& db) {
  auto pool = db.RawDB();
  // A database object without a pool counts as closed.
  return !pool || pool->closed();
}

util::Error sendAlertMail(const AlertEnv& env, const std::vector<std::string>& to, const std::string& subject,
                          const std::string& body) {
  // The settings are fetched for each mail, so a changed configuration applies to the next one.
  util::SMTPConfig smtp = env.smtp ? env.smtp() : util::SMTPConfig{};
  return util::SendMail(smtp.Server, smtp.From, smtp.Username, smtp.Password, to, {}, subject, body);
}

namespace {

using data = util::TemplateData;

// The template data of h; for Slack every value is made safe first.
util::TemplateData templateData(const humanInfo& h, bool forSlack) {
  // Mail gets the values unchanged. Display texts and links need separate treatment for Slack
  // because a link must still lead to the same place.
  auto text = [&](const std::string& s) { return forSlack ? slackSafe(s) : s; };
  auto link = [&](const std::string& s) { return forSlack ? slackSafeLink(s) : s; };
  auto items = [&](const std::vector<humanInfoItem>& list) {
    data out{data::type::list};
    for (const auto& it : list) {
      data d{data::type::object};
      // These keys are the names the templates look up, so renaming one here means changing the
      // templates too.
      d.set("Text", text(it.Text));
      d.set("ObjectName", text(it.ObjectName));
      d.set("ObjectLink", link(it.ObjectLink));
      d.set("Current", text(it.Current));
      d.set("FullQuery", text(it.FullQuery));
      out.push_back(d);
    }
    return out;
  };
  data d{data::type::object};
  d.set("Server", text(h.Server));
  d.set("At", text(h.At));
  d.set("ServerLink", link(h.ServerLink));
  d.set("Criticals", items(h.Criticals));
  d.set("Warnings", items(h.Warnings));
  d.set("Total", std::to_string(h.Total));
  return d;
}

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Has to list the same targets that notifyAlert serves: a target missing here would get nothing
// when it is the only one configured.
bool anyTarget(const api::AlertSettings& s) {
  return !s.Emails.empty() || !s.Slack.empty() || !s.PagerDuty.empty() || !s.VictorOps.empty() ||
         !s.XMatters.empty();
}

// The channels are independent: a mail or Slack message that cannot be rendered is logged and the
// next channel still gets its turn. Mail and Slack carry one message for the whole status, the
// other services one event for each breach.
void notifyAlert(const AlertEnv& env, int64_t userID, const std::string& server, int64_t at,
                 const api::AlertSettings& s, const humanInfo& h, bool resolved) {
  if (!s.Emails.empty()) {
    // Missing templates are turned into an error result, so they take the same path as a failed
    // rendering.
    auto body = env.templates ? env.templates->Execute("alerts.html", templateData(h, false))
                              : util::Result<std::string>(util::Error("no mail templates"));
    if (!body) {
      VLOG("failed to render template for sending alert email: {}", body.error());
    } else if (util::Error err = sendAlertMail(env, s.Emails, fmt::format("Vantrel Alerts for {} - {}", server, h.Total),
                                               *body); !err.ok()) {
      VLOG("failed to send alert email for userID={} emails={}: {}", userID, listText(s.Emails), err);
    }
  }
  if (!s.Slack.empty() && env.slack) {
    auto text = env.templates ? env.templates->Execute("alerts-slack.txt", templateData(h, true))
                              : util::Result<std::string>(util::Error("no mail templates"));
    if (!text)
      VLOG("failed to render template for sending slack message: {}", text.error());
    else
      env.slack->Notify(s.Slack, slackBrackets(std::move(*text)));
  }
  // A resolved status has no breached items left, so there is nothing to raise with the services
  // below; the news goes out by mail and Slack only.
  if (resolved) return;

  // Pairs a list of items with the word each service uses for that severity, so the three loops
  // below can share one table. Criticals are sent before warnings.
  struct Sev {
    const std::vector<humanInfoItem>* items;
    const char *pd, *vo, *xm;
  };
  const Sev sevs[] = {{&h.Criticals, "critical", "CRITICAL", "Critical"},
                      {&h.Warnings, "warning", "WARNING", "Warning"}};
  if (!s.PagerDuty.empty() && env.pagerDuty) {
    // The time of the report, not of sending, and the same for all its events.
    const std::string ts = fmtRFC3339(at);
    for (const auto& sev : sevs) {
      for (const auto& it : *sev.items) {
        util::PagerDutySendEventRequest ev;
        ev.RoutingKey = s.PagerDuty;
        ev.EventAction = "trigger";
        // Server and rule in the key: breaches on other servers behind the
        // same key, or of other rules, are incidents of their own.
        ev.DedupKey = fmt::format("{}/{}/{}", server, it.RuleIndex, it.ObjectName);
        ev.Payload = {fmt::format("{} / {} / {}", it.Text, it.ObjectName, it.Current), server, sev.pd, ts};
        ev.Links = {{it.ObjectLink, it.ObjectName}};
        env.pagerDuty->Notify(ev);
      }
    }
  }
  if (!s.VictorOps.empty() && env.victorOps) {
    for (const auto& sev : sevs) {
      for (const auto& it : *sev.items) {
        util::VictorOpsCreateAlertRequest req;
        req.MessageType = sev.vo;
        req.EntityID = req.EntityDisplayName = fmt::format("Vantrel/{}/{}", server, it.ObjectName);
        req.StateMessage = fmt::format("{}\nCurrent Value: {}\nObject Name: {}\nObject Link: {}\n", it.Text,
                                       it.Current, it.ObjectName, it.ObjectLink);
        // Only query breaches carry a statement, so other messages end with the link.
        if (!it.FullQuery.empty()) req.StateMessage += "SQL Query:\n" + it.FullQuery;
        req.StateStartTime = at;
        env.victorOps->Notify(s.VictorOps, req);
      }
    }
  }
  if (!s.XMatters.empty() && env.xMatters) {
    for (const auto& sev : sevs) {
      for (const auto& it : *sev.items) {
        // The braces fill the request by position, so their order must follow its declaration.
        env.xMatters->NotifyAlert(s.XMatters, {server, sev.xm, it.Text, it.Current, it.ObjectName, it.ObjectLink,
                                               it.FullQuery});
      }
    }
  }
}

}  // namespace

// The shared pointers and strings are taken by value, so the call holds its own references to the
// database and the report while it runs.
void doAlerting(const AlertEnv& env, std::shared_ptr<db::MainDB> db, std::string apiKey, std::string server,
                std::shared_ptr<const statora::Model> report) {
  if (!db || !report || storageClosed(*db)) return;
  // Also brings the previous status, which must be read before SetAlertStatus replaces it, or
  // there would be nothing to compare with.
  auto info = db->GetInfoForAlerting(apiKey, server);
  if (!info) return;
  const api::AlertSettings& settings = info->Settings;
  if (settings.Rules.empty()) return;
  api::AlertStatus status = checkRules(*report, settings);
  // Stored before the targets are looked at, so the status is kept up to date even when nobody is
  // to be notified. If storing fails, nothing is sent: the next report would meet the old status
  // again and repeat the message.
  if (!db->SetAlertStatus(info->UserID, server, status).ok()) return;
  if (!anyTarget(settings)) return;
  if (!shouldNotify(info->Status, status)) return;
  auto h = makeHuman(env.extURL, server, *report, settings, status);
  if (!h) return;
  // Resolved means going from at least one breach to none: 2 before and 0 now qualifies, 2 before
  // and 1 now does not.
  const bool resolved = api::breachCount(info->Status) >= 1 && h->Total == 0;
  notifyAlert(env, info->UserID, server, report->Metadata.At, settings, *h, resolved);
}

std::shared_ptr<const AlertEnv> makeAlertEnv(const AppContext& app) {
  auto env = std::make_shared<AlertEnv>();
  env->extURL = app.ext.Full;
  env->templates = app.mailTemplates;
  // Holds a pointer to the live configuration instead of a copy, so each call sees the current
  // SMTP settings. The application context must therefore outlive the environment.
  env->smtp = [config = &app.config] { return config->With([](const util::Config& c) { return c.SMTP; }); };
  env->slack = app.slack;
  env->pagerDuty = app.pagerDuty;
  env->victorOps = app.victorOps;
  env->xMatters = app.xMatters;
  env->storer = app.storer;
  return env;
}

}  // namespace vantreld
