/*
 * Compares two consecutive reports of one server under its change-alert rules, words the
 * differences and sends them to the configured channels. doChangeAlerting drives it: it loads the
 * settings, decodes the previous report, then calls compareReports, makeHumanCA and notifyChanges
 * in that order, and returns early when there is nothing to do. The comparers append cmpResult
 * records with a change code and display values; wording is added in makeHumanCA, and preparing
 * the text for each channel comes last. The steps share no state beyond the values they pass on.
 */
#include "vantreld/alerting/chcheck.h"

#include <chrono>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "api/codes/chalerts.h"
#include "api/codes/rules.h"
#include "db/maindb.h"
#include "util/log.h"
#include "vantreld/alerting/alerting.h"
#include "vantreld/alerting/check.h"

namespace vantreld {

namespace chalert = api::chalert;
namespace rule = api::rule;

namespace {

using ObjKey = std::tuple<std::string_view, std::string_view, std::string_view>;

// The dotted form is for display and is no unique key: "a.b" with "c" and "a" with "b.c" run
// together to the same text. That is why the comparers match objects by their separate name parts.
std::string fullName(const std::string& db, const std::string& schema, const std::string& name) {
  return db + "." + schema + "." + name;
}

// A setting missing from the report reads as an empty string, so callers cannot tell it from one
// set to nothing.
std::string settingText(const statora::Model& m, std::string_view name) {
  auto it = m.Settings.find(name);
  return it == m.Settings.end() ? std::string() : it->second.Setting;
}

const statora::Tablespace* tablespaceByName(const statora::Model& m, std::string_view name) {
  for (const auto& t : m.Tablespaces)
    if (t.Name == name) return &t;
  return nullptr;
}

// The size threshold of the size-change rules in bytes; nullopt: the rule yields nothing.
std::optional<uint64_t> sizeThreshold(const api::AlertingRule& r) {
  // This test leaves out rule::Plain, which byteFactor accepts, and guarantees that byteFactor has
  // a value to dereference on the next line.
  if (r.Unit1 < rule::Bytes || r.Unit1 > rule::TiB) return std::nullopt;
  // 1.5 with MiB gives 1048576 * 1.5 = 1572864 bytes. Fractions of a byte are cut off, so 0.5
  // bytes becomes 0, under which any difference in size counts.
  int64_t t = truncToInt64(*byteFactor(r.Unit1) * r.Value1);
  if (t < 0) return std::nullopt;
  return static_cast<uint64_t>(t);
}

bool sizeChanged(int64_t a, int64_t b, uint64_t threshold) {
  // The smaller value is taken from the larger in unsigned arithmetic, because a signed difference
  // could overflow. Growth and shrinkage count alike: 100 to 300 and 300 to 100 both give 200,
  // which a threshold of 200 does not report and 199 does.
  uint64_t diff = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                        : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return diff > threshold;
}

void compareRoles(const statora::Model& P, const statora::Model& N, std::vector<cmpResult>& out) {
  std::set<std::string_view> names;
  for (const auto& r : N.Roles) {
    names.insert(r.Name);
    int c = cmpRole(P, r);
    if (c == 2) out.push_back({chalert::RoleAdded, "", r.Name, ""});
    if (c == 1) out.push_back({chalert::RoleChanged, r.Name, r.Name, ""});
  }
  // Removals can only be found from the old side: roles of P whose name was not collected above. A
  // renamed role therefore shows up as one added and one removed.
  for (const auto& r : P.Roles)
    if (!names.count(r.Name)) out.push_back({chalert::RoleRemoved, r.Name, "", ""});
}

void compareTables(const statora::Model& P, const statora::Model& N, std::vector<cmpResult>& out) {
  std::set<ObjKey> keys;
  for (const auto& t : N.Tables) {
    keys.insert({t.DBName, t.SchemaName, t.Name});
    const std::string full = fullName(t.DBName, t.SchemaName, t.Name);
    const statora::Table* p = P.TableByName(t.DBName, t.SchemaName, t.Name);
    // Only the OID decides whether a table of the same name changed. PostgreSQL gives a new OID to
    // a table that is dropped and created again, while an added column keeps it and is not
    // reported here.
    if (!p)
      out.push_back({chalert::TableAdded, "", full, ""});
    else if (p->OID != t.OID)
      out.push_back({chalert::TableChanged, full, full, ""});
  }
  for (const auto& t : P.Tables)
    if (!keys.count({t.DBName, t.SchemaName, t.Name}))
      out.push_back({chalert::TableRemoved, fullName(t.DBName, t.SchemaName, t.Name), "", ""});
}

void compareIndexes(const statora::Model& P, const statora::Model& N, std::vector<cmpResult>& out) {
  std::set<ObjKey> keys;
  for (const auto& i : N.Indexes) {
    keys.insert({i.DBName, i.SchemaName, i.Name});
    const std::string full = fullName(i.DBName, i.SchemaName, i.Name);
    const statora::Index* p = P.IndexByName(i.DBName, i.SchemaName, i.Name);
    // An added or removed index carries its table in key, because makeHumanCA names the table in
    // those two texts. The text for a changed index does not, so key stays empty there.
    if (!p)
      out.push_back({chalert::IndexAdded, "", full, i.TableName});
    else if (p->OID != i.OID || p->TableName != i.TableName)
      out.push_back({chalert::IndexChanged, full, full, ""});
  }
  for (const auto& i : P.Indexes)
    if (!keys.count({i.DBName, i.SchemaName, i.Name}))
      out.push_back({chalert::IndexRemoved, fullName(i.DBName, i.SchemaName, i.Name), "", i.TableName});
}

void compareTablespaces(const statora::Model& P, const statora::Model& N, std::vector<cmpResult>& out) {
  std::set<std::string_view> names;
  for (const auto& t : N.Tablespaces) {
    names.insert(t.Name);
    // Owner and location are compared besides the OID, since both can change while the tablespace
    // stays the same object. Size is left to the TablespaceSize rule and its threshold.
    const statora::Tablespace* p = tablespaceByName(P, t.Name);
    if (!p)
      out.push_back({chalert::TablespaceAdded, "", t.Name, ""});
    else if (p->OID != t.OID || p->Owner != t.Owner || p->Location != t.Location)
      out.push_back({chalert::TablespaceChanged, t.Name, t.Name, ""});
  }
  for (const auto& t : P.Tablespaces)
    if (!names.count(t.Name)) out.push_back({chalert::TablespaceRemoved, t.Name, "", ""});
}

cmpResult sizeChange(int id, int64_t prev, int64_t curr, std::string key) {
  return {id, fmtBytes(static_cast<double>(prev)), fmtBytes(static_cast<double>(curr)), std::move(key)};
}

}  // namespace

int cmpRole(const statora::Model& prev, const statora::Role& role) {
  // The first role with the name settles the answer. The scan is linear, so compareRoles costs up
  // to the product of the two role counts.
  for (const auto& r : prev.Roles)
    if (r.Name == role.Name) return r == role ? 0 : 1;
  return 2;
}

std::vector<cmpResult> compareReports(const statora::Model& P, const statora::Model& N,
                                      const std::vector<api::AlertingRule>& rules) {
  std::vector<cmpResult> out;
  // Results of different rules are not merged. Two TableSize rules of 1 MiB and 10 MiB both report
  // a table that grew by 20 MiB, so it is listed twice.
  for (const auto& rule : rules) {
    switch (rule.RuleType) {
      case chalert::PGVersion: {
        std::string a = settingText(P, "server_version"), b = settingText(N, "server_version");
        if (a != b) out.push_back({chalert::PGVersion, a, b, ""});
        break;
      }
      case chalert::SystemIdentifier:
        if (P.SystemIdentifier != N.SystemIdentifier)
          out.push_back({chalert::SystemIdentifier, P.SystemIdentifier, N.SystemIdentifier, ""});
        break;
      case chalert::Timeline:
        // Besides differing, the two IDs must add up to at least 1. Going from 1 to 2 gives 3 and
        // is reported.
        if (P.TimelineID + N.TimelineID >= 1 && P.TimelineID != N.TimelineID)
          out.push_back({chalert::Timeline, std::to_string(P.TimelineID), std::to_string(N.TimelineID), ""});
        break;
      case chalert::Setting:
        // Only settings present in both reports are compared, so one that appears or disappears is
        // not reported. As server_version is read from the same map, a new version can show up
        // here as well as under a PGVersion rule.
        for (const auto& [name, s] : N.Settings) {
          auto p = P.Settings.find(name);
          if (p != P.Settings.end() && p->second.Setting != s.Setting)
            out.push_back({chalert::Setting, p->second.Setting, s.Setting, name});
        }
        break;
      case chalert::Roles: compareRoles(P, N, out); break;
      case chalert::Tables: compareTables(P, N, out); break;
      case chalert::Indexes: compareIndexes(P, N, out); break;
      case chalert::Tablespaces: compareTablespaces(P, N, out); break;
      case chalert::TableSize: {
        // The threshold holds for the whole rule, so it is worked out once. When there is none,
        // break leaves the switch and the next rule is still handled.
        auto th = sizeThreshold(rule);
        if (!th) break;
        for (const auto& t : N.Tables) {
          // A table found in one report only has no size to compare with; its coming or going
          // belongs to the Tables rule.
          const statora::Table* p = P.TableByName(t.DBName, t.SchemaName, t.Name);
          if (p && sizeChanged(p->Size, t.Size, *th))
            out.push_back(sizeChange(chalert::TableSize, p->Size, t.Size, fullName(t.DBName, t.SchemaName, t.Name)));
        }
        break;
      }
      case chalert::IndexSize: {
        auto th = sizeThreshold(rule);
        if (!th) break;
        for (const auto& i : N.Indexes) {
          const statora::Index* p = P.IndexByName(i.DBName, i.SchemaName, i.Name);
          if (p && sizeChanged(p->Size, i.Size, *th))
            out.push_back(sizeChange(chalert::IndexSize, p->Size, i.Size, fullName(i.DBName, i.SchemaName, i.Name)));
        }
        break;
      }
      case chalert::TablespaceSize: {
        auto th = sizeThreshold(rule);
        if (!th) break;
        for (const auto& t : N.Tablespaces) {
          const statora::Tablespace* p = tablespaceByName(P, t.Name);
          if (p && sizeChanged(p->Size, t.Size, *th))
            out.push_back(sizeChange(chalert::TablespaceSize, p->Size, t.Size, t.Name));
        }
        break;
      }
      // A type without a case adds nothing and raises no error, so the known rules still yield
      // their changes.
      default: break;
    }
  }
  return out;
}

humanInfoCA makeHumanCA(const std::string& server, const statora::Model& prev, const statora::Model& curr,
                        const std::vector<cmpResult>& changes) {
  humanInfoCA h;
  h.Server = server;
  h.PrevAt = fmtTimeForAlerts(prev.Metadata.At);
  h.CurrAt = fmtTimeForAlerts(curr.Metadata.At);
  for (const auto& c : changes) {
    std::string item;
    // cmpID holds either a kind of object change or a rule type. Both are labels of this one
    // switch, so their numbers must stay distinct. A new code needs a text here, otherwise its
    // change goes out with an empty Item.
    switch (c.cmpID) {
      case chalert::RoleAdded: item = "New Role Added"; break;
      case chalert::RoleChanged: item = "Role Modified"; break;
      case chalert::RoleRemoved: item = "Role Deleted"; break;
      case chalert::TableAdded: item = "New Table Added"; break;
      case chalert::TableChanged: item = "Table Modified"; break;
      case chalert::TableRemoved: item = "Table Deleted"; break;
      case chalert::IndexAdded: item = fmt::format("New Index Added to Table \"{}\"", c.key); break;
      case chalert::IndexChanged: item = "Index Modified"; break;
      case chalert::IndexRemoved: item = fmt::format("Index Deleted from Table \"{}\"", c.key); break;
      case chalert::TablespaceAdded: item = "New Tablespace Added"; break;
      case chalert::TablespaceChanged: item = "Tablespace Modified"; break;
      case chalert::TablespaceRemoved: item = "Tablespace Deleted"; break;
      case chalert::PGVersion: item = "PostgreSQL Version"; break;
      case chalert::SystemIdentifier: item = "System Identifier"; break;
      case chalert::Timeline: item = "Timeline Identifier"; break;
      case chalert::Setting: item = fmt::format("Configuration Setting \"{}\"", c.key); break;
      case chalert::TableSize: item = fmt::format("Size of Table \"{}\" Changed", c.key); break;
      case chalert::IndexSize: item = fmt::format("Size of Index \"{}\" Changed", c.key); break;
      case chalert::TablespaceSize: item = fmt::format("Size of Tablespace \"{}\" Changed", c.key); break;
      default: break;
    }
    h.Changes.push_back({std::move(item), c.prevValue, c.currValue});
  }
  return h;
}

std::string caRuleText(const api::AlertingRule& r) {
  // The same sizeThreshold serves compareReports, so the text says "never reported" exactly when
  // the comparison skips the rule. A value of 10 with unit MiB reads "Size of Table Changed by
  // more than 10 MiB".
  auto size = [&](std::string_view what) {
    if (!sizeThreshold(r)) return fmt::format("Size of {} Changed (no valid size threshold: never reported)", what);
    return fmt::format("Size of {} Changed by more than {} {}", what, fmtFloat(r.Value1), byteUnitName(r.Unit1));
  };
  switch (r.RuleType) {
    case chalert::PGVersion: return "PostgreSQL Version";
    case chalert::SystemIdentifier: return "System Identifier";
    case chalert::Timeline: return "Timeline Identifier";
    case chalert::Setting: return "Configuration Setting";
    case chalert::Roles: return "New Role Added, Role Modified or Role Deleted";
    case chalert::Tables: return "New Table Added, Table Modified or Table Deleted";
    case chalert::Indexes: return "New Index Added, Index Modified or Index Deleted";
    case chalert::Tablespaces: return "New Tablespace Added, Tablespace Modified or Tablespace Deleted";
    case chalert::TableSize: return size("Table");
    case chalert::IndexSize: return size("Index");
    case chalert::TablespaceSize: return size("Tablespace");
    default: return {};
  }
}

std::string forPD(const humanInfoItemCA& it) {
  // For an added role "bob" Prev is empty, and the text is "New Role Added: curr=bob".
  std::string out = it.Item + ":";
  if (!it.Prev.empty()) out += " prev=" + it.Prev;
  if (!it.Curr.empty()) out += " curr=" + it.Curr;
  return out;
}

// ---- the task ----

namespace {

using data = util::TemplateData;

util::TemplateData templateDataCA(const humanInfoCA& h, bool forSlack) {
  // Slack texts are treated here, before rendering, because slackBrackets later turns the
  // template's own markers into brackets. Done afterwards, the two kinds of text could no longer
  // be told apart.
  auto text = [&](const std::string& s) { return forSlack ? slackSafe(s) : s; };
  data changes{data::type::list};
  for (const auto& c : h.Changes) {
    data d{data::type::object};
    d.set("Item", text(c.Item));
    d.set("Prev", text(c.Prev));
    d.set("Curr", text(c.Curr));
    changes.push_back(d);
  }
  data d{data::type::object};
  d.set("Server", text(h.Server));
  d.set("PrevAt", text(h.PrevAt));
  d.set("CurrAt", text(h.CurrAt));
  d.set("Changes", changes);
  return d;
}

void eraseAll(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so the loop ends even when the replacement
  // contains what is searched for. An empty replacement deletes: removing "xx" from "axxb" gives
  // "ab".
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) s.replace(p, what.size(), with);
}

util::Result<std::string> render(const AlertEnv& env, std::string_view name, const util::TemplateData& d) {
  if (!env.templates) return util::Error("no mail templates");
  return env.templates->Execute(name, d);
}

void notifyChanges(const AlertEnv& env, const std::string& server, int64_t at, const api::AlertSettings& s,
                   const humanInfoCA& h) {
  // The channels are tried one after another, and a failed render or mail is logged without
  // stopping the later ones. A channel needs its target in the settings and, except for mail, its
  // notifier in env.
  if (!s.Emails.empty()) {
    auto body = render(env, "chalerts.html", templateDataCA(h, false));
    if (!body) {
      VLOG("failed to render template for sending change alert email: {}", body.error());
    } else if (util::Error err =
                   sendAlertMail(env, s.Emails, fmt::format("Vantrel Change Alerts for {}", server), *body); !err.ok()) {
      VLOG("failed to send change alert email emails=[{}]: {}", fmt::join(s.Emails, " "), err);
    }
  }
  if (!s.Slack.empty() && env.slack) {
    auto text = render(env, "chalerts-slack.txt", templateDataCA(h, true));
    if (!text) {
      VLOG("failed to render template for sending slack message: {}", text.error());
    } else {
      std::string t = slackBrackets(std::move(*text));
      // Double quotes, as in the item for a setting, may come out of the template as HTML
      // character references. Slack gets plain quotes back; the xMatters text below drops them.
      eraseAll(t, "&#34;", "\"");
      env.slack->Notify(s.Slack, t);
    }
  }
  if (!s.PagerDuty.empty() && env.pagerDuty) {
    const std::string ts = fmtRFC3339(at);
    for (const auto& c : h.Changes) {
      util::PagerDutySendEventRequest ev;
      ev.RoutingKey = s.PagerDuty;
      ev.EventAction = "trigger";
      // The key leaves out the values, so a later change of the same setting on the same server
      // carries the same key.
      ev.DedupKey = server + "/" + c.Item;
      ev.Payload = {forPD(c), server, "warning", ts};
      env.pagerDuty->Notify(ev);
    }
  }
  if (!s.VictorOps.empty() && env.victorOps) {
    for (const auto& c : h.Changes) {
      util::VictorOpsCreateAlertRequest req;
      req.MessageType = "WARNING";
      // Changes of one server share one entity, for db1 "Vantrel/db1/changes", and differ in the
      // message.
      req.EntityID = req.EntityDisplayName = fmt::format("Vantrel/{}/changes", server);
      req.StateMessage = forPD(c);
      req.StateStartTime = at;
      env.victorOps->Notify(s.VictorOps, req);
    }
  }
  if (!s.XMatters.empty() && env.xMatters) {
    auto text = render(env, "chalerts-xmatters.txt", templateDataCA(h, false));
    if (!text) {
      VLOG("failed to render template for xmatters: {}", text.error());
    } else {
      std::string t = std::move(*text);
      eraseAll(t, "&#34;", "");
      env.xMatters->NotifyChangeAlert(s.XMatters, {server, t});
    }
  }
}

}  // namespace

void doChangeAlerting(const AlertEnv& env, std::shared_ptr<db::MainDB> db, std::string apiKey, std::string server,
                      std::string prevJSON, std::shared_ptr<const statora::Model> report) {
  using Clock = std::chrono::steady_clock;
  // The clock starts before the settings are read, so both durations logged below include that
  // query.
  const auto start = Clock::now();
  if (!db || storageClosed(*db)) return;
  auto settings = db->GetChangeAlertSettingsForAPIKey(apiKey, server);
  if (!settings) {
    VLOG("doChangeAlerting: db failed: {}", settings.error());
    return;
  }
  // Settings and targets are checked before the previous report is decoded, so a server without
  // rules or targets does not cost a JSON parse.
  if (!*settings || (*settings)->Rules.empty()) return;
  const api::AlertSettings& s = **settings;
  if (s.Emails.empty() && s.Slack.empty() && s.PagerDuty.empty() && s.VictorOps.empty() && s.XMatters.empty())
    return;
  if (prevJSON.empty() || !report) return;
  statora::Model prev;
  if (util::Error err = statora::Decode(prevJSON, prev); !err.ok()) {
    VLOG("doChangeAlerting: bad prev report json: {}", err);
    return;
  }
  auto changes = compareReports(prev, *report, s.Rules);
  // A report without changes ends here and leaves neither a log line nor a metric.
  if (changes.empty()) return;
  humanInfoCA h = makeHumanCA(server, prev, *report, changes);
  // proc ends before anything is sent, while total also covers the channels, so slow sending shows
  // in the difference.
  const auto proc = Clock::now() - start;
  notifyChanges(env, server, report->Metadata.At, s, h);
  const auto total = Clock::now() - start;
  VLOG("sent out change alerts server={} changes={} took: proc={} total={}", server, changes.size(),
       fmtDuration(proc), fmtDuration(total));
  util::metrics::Store(env.storer, "change_alerts",
                       {{"delta_count", static_cast<int64_t>(changes.size())},
                        {"proc_time_taken_sec", std::chrono::duration<double>(proc).count()},
                        {"total_time_taken_sec", std::chrono::duration<double>(total).count()}});
}

}  // namespace vantreld
