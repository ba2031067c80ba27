// What the quick-view and server pages share: sidebars, report trimming,
// the two template functions and the not-found answer.
#include <charconv>

#include <fmt/format.h>

#include "db/maindb.h"
#include "util/log.h"
#include "vantreld/web/pages/pages.h"
#include "vantreld/web/pages/record.h"

namespace vantreld::pages {

// Calls itself for the children, so the template list nests as deep as the sidebar does; an entry
// without children gets an empty list, which ends the recursion.
util::TemplateData sidebarData(const sidebar& s) {
  util::TemplateData list{util::TemplateData::type::list};
  for (const auto& e : s) {
    // Every key is set on every entry: a missing one would be looked up in
    // the enclosing entry.
    util::TemplateData d;
    d.set("Text", e.Text);
    d.set("Href", e.Href);
    d.set("Active", e.Active);
    d.set("Children", sidebarData(e.Children));
    list.push_back(std::move(d));
  }
  return list;
}

sidebar makeQuickSidebar(const statora::Model& m, const std::string& slug, const std::string& extPath) {
  const std::string base = extPath + "quick/" + slug;
  sidebar s = {
      {"Overview", base, false, {}},        {"Replication", base + "/repl", false, {}},
      {"WAL Files", base + "/wal", false, {}}, {"BG Writer", base + "/bgw", false, {}},
      {"Backends", base + "/backends", false, {}}, {"Vacuum Progress", base + "/vacuum", false, {}},
      {"Roles", base + "/roles", false, {}},  {"Tablespaces", base + "/tblspc", false, {}},
      {"Databases", "", false, {}},         {"Settings", base + "/settings", false, {}},
  };
  // Index 8 is "Databases", counted from zero, so adding or moving an entry before it means
  // changing this number. That entry has no link of its own; its children carry them. For slug
  // "abc" a database with OID 16384 gets extPath followed by "quick/abc/db/16384".
  for (const auto& d : m.Databases)
    s[8].Children.push_back({d.Name, fmt::format("{}quick/{}/db/{}", extPath, slug, d.OID), false, {}});
  return s;
}

// No entry depends on the report, so slug and extPath are enough. All entries start inactive.
sidebar makeServerSidebar(const std::string& slug, const std::string& extPath) {
  const std::string base = extPath + "server/" + slug;
  return {
      {"Overview", base, false, {}},
      {"Databases", base + "/dbs", false, {}},
      {"Queries", base + "/queries", false, {}},
      {"Backends", base + "/backends", false, {}},
      {"Locks", base + "/locks", false, {}},
      {"Tablespaces", base + "/tblspc", false, {}},
      {"Replication", base + "/repl", false, {}},
      {"WAL Files", base + "/wal", false, {}},
      {"BG Writer", base + "/bgw", false, {}},
      {"Vacuum Progress", base + "/vacuum", false, {}},
      {"Roles", base + "/roles", false, {}},
      {"Configuration", base + "/config", false, {}},
  };
}

// parts is a set of bits, so several sections can be dropped in one call. The model is changed in
// place: whatever a page needs from a section must be read before it is stripped.
void OptReportStrip(statora::Model& m, unsigned parts) {
  if (parts & kStripBackends) m.Backends = {};
  if (parts & kStripTables) m.Tables = {};
  if (parts & kStripIndexes) m.Indexes = {};
  if (parts & kStripSequences) m.Sequences = {};
  if (parts & kStripUserFunctions) m.UserFunctions = {};
  if (parts & kStripStatements) m.Statements = {};
  if (parts & kStripSettings) m.Settings = {};
}

void appendWord(std::string& list, std::string_view word) {
  if (!list.empty()) list += ", ";
  list += word;
}

// Insert and Delete without Update give "inserts, deletes"; with no flag set the text is empty.
std::string fmtPubPropagate(const statora::Publication& p) {
  std::string out;
  if (p.Insert) appendWord(out, "inserts");
  if (p.Update) appendWord(out, "updates");
  if (p.Delete) appendWord(out, "deletes");
  return out;
}

namespace {

// value / 10^decimals with up to that many decimals, trailing zeros and a
// trailing point dropped.
std::string fixedTrim(int64_t value, int decimals) {
  // Works for values of zero and above. 1500 with 3 decimals splits into "1" and "500" and gives
  // "1.5". The padding keeps leading zeros: 1005 gives "005" and so "1.005", where a bare 5 would
  // read as "1.5". For 2000 the fraction vanishes and "2" is left.
  int64_t div = 1;
  for (int i = 0; i < decimals; ++i) div *= 10;
  std::string s = std::to_string(value / div);
  std::string frac = fmt::format("{:0{}d}", value % div, decimals);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) s += "." + frac;
  return s;
}

}  // namespace

// Zero and negative times give an empty text. Example: 3661500000 gives h = 1, m = 61 % 60 = 1 and
// rest = 1500000, so "1h1m1.5s".
std::string fmtMicros(int64_t us) {
  if (us <= 0) return "";
  if (us < 1000) return std::to_string(us) + "µs";
  if (us < 1000000) return fixedTrim(us, 3) + "ms";
  const int64_t h = us / 3600000000;
  const int64_t m = us / 60000000 % 60;
  const int64_t rest = us % 60000000;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written even when zero once there are hours, so exactly one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fixedTrim(rest, 6) + "s";
}

util::TemplateFuncs pageTemplateFuncs() {
  util::TemplateFuncs f;
  f["fmtPubPropagate"] = [](std::string_view, const util::TemplateData* v) -> std::string {
    if (!v || !v->is_object()) return "";
    // A missing key counts as false, just like one that is not true.
    auto flag = [&](const char* key) {
      auto d = v->get(key);
      return d && d->is_true();
    };
    statora::Publication p;
    p.Insert = flag("insert");
    p.Update = flag("update");
    p.Delete = flag("delete");
    return fmtPubPropagate(p);
  };
  f["fmtMicros"] = [](std::string_view arg, const util::TemplateData*) -> std::string {
    int64_t us = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), us);
    // The whole argument must be one number: an empty text, "12x" or a value beyond 64 bits gives
    // an empty result instead of a partial one.
    if (ec != std::errc() || end != arg.data() + arg.size()) return "";
    return fmtMicros(us);
  };
  return f;
}

// Maps the server's version number to the key of a settings list; an empty key means that there is
// none. 90624 gives 90624 / 100 % 100 = 6 and so "9.6"; 150004 gives "11", the highest key, which
// serves all later versions too. Below 90000 the caller chooses through pre between "9.3" and no
// key.
std::string settingsVersionKey(const statora::Model& m, PreNineKey pre) {
  auto it = m.Settings.find("server_version_num");
  if (it == m.Settings.end()) return "";
  const std::string& s = it->second.Setting;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return "";
  if (v >= 110000) return "11";
  if (v >= 100000) return "10";
  if (v >= 90000) return "9." + std::to_string(v / 100 % 100);
  return pre == PreNineKey::As93 ? "9.3" : "";
}

void notFound(util::web::Response& w) { w.error(404, "Not Found"); }

// Writes the server's values into cats as it goes, so the caller's list is changed as well. A
// setting that the report lacks keeps what its entry already held.
util::TemplateData settingsData(std::vector<db::SettingsCategory>& cats, const statora::Model& m) {
  util::TemplateData list{util::TemplateData::type::list};
  for (auto& cat : cats) {
    util::TemplateData entries{util::TemplateData::type::list};
    for (auto& e : cat.Entries) {
      if (auto it = m.Settings.find(e.Name); it != m.Settings.end()) {
        e.Value = it->second.Setting;
        e.Default = it->second.BootVal;
        e.Source = it->second.Source;
      }
      util::TemplateData x;
      x.set("Name", e.Name);
      x.set("Unit", e.Unit);
      x.set("Desc1", e.Desc1);
      x.set("Desc2", e.Desc2);
      x.set("Value", e.Value);
      x.set("Default", e.Default);
      x.set("Source", e.Source);
      // A value set away from its boot value stands out, and so does one
      // that comes from anywhere but the built-in default.
      x.set("Changed", !e.Value.empty() && !e.Default.empty() && e.Value != e.Default);
      x.set("NonDefault", !e.Source.empty() && e.Source != "default");
      entries.push_back(std::move(x));
    }
    util::TemplateData cd;
    cd.set("Name", cat.Name);
    cd.set("Entries", std::move(entries));
    list.push_back(std::move(cd));
  }
  return list;
}

// When nothing is returned, the 500 page has been written and the caller must only return.
std::optional<util::TemplateData> settingsPageData(const PageContext& c, const util::web::Request& r,
                                                   util::web::Response& w, const statora::Model& m, PreNineKey pre,
                                                   const std::string& slug) {
  const std::string key = settingsVersionKey(m, pre);
  if (key.empty()) {
    VLOG("failed to get, or bad version number: slug={}", slug);
    render500(c, w, r);
    return std::nullopt;
  }
  auto cats = c.db->GetSettingsInfo(key);
  if (!cats) {
    render500(c, w, r);
    return std::nullopt;
  }
  return settingsData(*cats, m);
}

}  // namespace vantreld::pages
