// What the quick-view pages and the server pages share: the sidebars, the
// report trimming, the template functions "fmtPubPropagate" and "fmtMicros",
// the settings version key and the report as template data.
//
// Thread safety: pure functions over their arguments, safe from any
// thread. Ownership: results are new values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "statora/model.h"
#include "util/template_set.h"
#include "util/web/http.h"

namespace vantreld::pages {

// One entry of the navigation sidebar.
struct sidebarEntry {
  std::string Text;
  std::string Href;  // empty for a heading that only groups children
  bool Active = false;
  std::vector<sidebarEntry> Children;
};
using sidebar = std::vector<sidebarEntry>;

util::TemplateData sidebarData(const sidebar& s);

// The ten entries of a quick view; nothing active.
sidebar makeQuickSidebar(const statora::Model& m, const std::string& slug, const std::string& extPath);
// The twelve entries of a server; nothing active.
sidebar makeServerSidebar(const std::string& slug, const std::string& extPath);

// The lists OptReportStrip can empty.
enum ReportPart : unsigned {
  kStripBackends = 1u << 0,
  kStripTables = 1u << 1,
  kStripIndexes = 1u << 2,
  kStripSequences = 1u << 3,
  kStripUserFunctions = 1u << 4,
  kStripStatements = 1u << 5,
  kStripSettings = 1u << 6,
  kStripAll = (1u << 7) - 1,
};
// Empties the chosen lists (Settings becomes an absent map).
void OptReportStrip(statora::Model& m, unsigned parts);

// Appends word to a list of words joined with ", ".
void appendWord(std::string& list, std::string_view word);

// "inserts, updates, deletes" for the flags set, in that order.
std::string fmtPubPropagate(const statora::Publication& p);
// A duration in microseconds: 250µs, 1.5ms, 2m3.5s, 1h0m0s; "" for 0 or less.
std::string fmtMicros(int64_t us);
// The page template functions "fmtPubPropagate" and "fmtMicros".
util::TemplateFuncs pageTemplateFuncs();

// How settingsVersionKey keys versions before 9.0.
enum class PreNineKey { As93, None };
// The catalogue version key of a report's "server_version_num", or "" when
// it is absent or not an integer. 110000 and up (12, 13, ...) map to "11";
// below 90000 "9.3", or "" with PreNineKey::None.
std::string settingsVersionKey(const statora::Model& m, PreNineKey pre = PreNineKey::As93);

// The report as template data: its scalar figures with display texts and
// each list that is not empty, worst or largest first. With db set, the
// table, index, sequence and function lists hold only that database's.
// With table set ("schema.name" of db), "Table" holds its figures and
// "TableIndexes" its indexes.
struct ModelViewOptions {
  int64_t now = 0;  // Unix seconds, for the "ago" texts
  std::string db;
  std::string table;
};
util::TemplateData modelData(const statora::Model& m, const ModelViewOptions& o);

// A query text as the partial "sections/query.html" reads it: query,
// query_short (one line, cut) and query_long (whether it was cut).
void setQueryText(util::TemplateData& d, const std::string& q);
// A Unix time as key_unix, key_time (UTC text, turned into local time in
// the browser) and key_ago.
void setTimeText(util::TemplateData& d, const std::string& key, int64_t t, int64_t now);

// 404 "Not Found" as plain text.
void notFound(util::web::Response& w);

}  // namespace vantreld::pages
