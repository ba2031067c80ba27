// The server pages built from a server's latest report: the overview, the
// section pages, a page per database and per table.
#include <algorithm>
#include <optional>

#include "db/pq.h"
#include "util/log.h"
#include "vantreld/web/pages/pages.h"
#include "vantreld/web/pages/server.h"
#include "vantreld/web/webui.h"
#include "vantreld/web/pages/record.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

// Each page builds its record last: the title, the active sidebar entry, the tail and any
// stripping of the report must be in place before this call, because all of them are read here.
// The shared data is copied, so the page itself stays unchanged. HeadTitle replaces the shorter
// title that commonPage was given, and the time in the view is overwritten with the context's
// clock.
util::TemplateData ServerPage::record(const PageContext& c, const ModelViewOptions& view) const {
  util::TemplateData d = data;
  d.set("HeadTitle", title);
  d.set("Sidebar", sidebarData(side));
  d.set("TopbarTail", topbarTail);
  ModelViewOptions o = view;
  o.now = c.now();
  util::SetMoved(d, "Model", modelData(*report, o));
  return d;
}

// An empty result means that the response, a 404 or a 500, is already written, so the caller must
// return without touching it. Only ErrNoRows counts as not found; any other database error is
// logged and answered with 500.
std::optional<ServerPage> getDataForServerPages(const PageContext& c, const Request& r, Response& w) {
  const std::string slug = r.vars["slug"];
  auto info = c.db->GetServerAndUserInfo(getUserIDFromContext(r.ctx), slug);
  if (!info) {
    if (info.error().is(db::ErrNoRows)) {
      notFound(w);
    } else {
      VLOG("server page {}: {}", slug, info.error());
      render500(c, w, r);
    }
    return std::nullopt;
  }
  ServerPage p;
  // A server without a stored report gets an empty model, so the handlers can dereference the
  // report without a check.
  p.report = info->Report ? info->Report : std::make_shared<statora::Model>();
  p.slug = slug;
  // For an own server the name stays equal to the slug. A share takes the name of the shared
  // server instead, and editorData in serverdetail.cpp tells owner from guest by comparing the
  // two.
  p.name = slug;
  // An own server of that name wins over a share with that identifier, as in storage.
  if (std::find(info->Servers.begin(), info->Servers.end(), slug) == info->Servers.end()) {
    for (const auto& s : info->SharedServers)
      if (s.Slug == slug) {
        p.name = s.Name;
        break;
      }
  }
  p.title = "Vantrel - " + p.name;
  p.side = makeServerSidebar(slug, c.ext.Path);
  p.data = commonPage(c, p.title);
  p.data.set("Slug", slug);
  p.data.set("Name", p.name);
  util::TemplateData own{util::TemplateData::type::list};
  for (const auto& s : info->Servers) own.push_back(util::TemplateData(s));
  p.data.set("Servers", std::move(own));
  util::TemplateData shared{util::TemplateData::type::list};
  for (const auto& s : info->SharedServers) {
    util::TemplateData x;
    x.set("name", s.Name);
    x.set("slug", s.Slug);
    shared.push_back(std::move(x));
  }
  p.data.set("SharedServers", std::move(shared));
  // A count of zero becomes an empty string, not "0".
  p.data.set("Problems", info->Problems > 0 ? std::to_string(info->Problems) : std::string());
  p.data.set("AccountType", std::to_string(info->AccountType));
  return p;
}

// The index `active` must lie within the sidebar that makeServerSidebar built; a negative one
// marks no entry, as the alerts and diagnostics pages do with -1. An empty result again means that
// the response is already written.
std::optional<ServerPage> serverPage(const PageContext& c, const Request& r, Response& w, std::string_view suffix,
                                     int active, std::string_view tail) {
  auto p = getDataForServerPages(c, r, w);
  if (!p) return p;
  p->title += suffix;
  if (active >= 0) p->side[static_cast<size_t>(active)].Active = true;
  p->topbarTail = tail;
  return p;
}

namespace {

struct SectionPage {
  const char* suffix;  // appended to HeadTitle
  int active;
  const char* tail;  // TopbarTail
  // Mask of the report areas that OptReportStrip is told to drop before the record is built.
  unsigned strip;
  const char* tmpl;
};

// Shared by the overview and the backends page. It leaves out kStripBackends and kStripSettings,
// so a change made for one page also affects the other.
constexpr unsigned kStripOverview = kStripTables | kStripIndexes | kStripSequences | kStripUserFunctions | kStripStatements;

// The order matters: `prepare` and the strip both change the report in place, and the record is
// built from what they leave. `prepare` may be null for pages that need no change to the model.
void sectionPage(const PageContext& c, const Request& r, Response& w, const SectionPage& s,
                 void (*prepare)(statora::Model&) = nullptr) {
  auto p = serverPage(c, r, w, s.suffix, s.active, s.tail);
  if (!p) return;
  if (prepare) prepare(*p->report);
  OptReportStrip(*p->report, s.strip);
  auto d = p->record(c, {});
  w.status = 200;
  (void)c.renderer->Render(w, s.tmpl, d);
}

}  // namespace

void handleServer(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w, {"", 0, "", kStripOverview, "server/overview.html"});
}
void handleServerDatabases(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w,
              {" Databases", 1, "/dbs", kStripBackends | kStripSequences | kStripUserFunctions | kStripSettings | kStripStatements,
               "server/dbs.html"});
}
void handleServerQueries(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w,
              {" Queries", 2, "/queries",
               kStripBackends | kStripTables | kStripIndexes | kStripSequences | kStripUserFunctions | kStripSettings,
               "server/queries.html"});
}
void handleServerBackends(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w, {" Backends", 3, "/backends", kStripOverview, "server/backends.html"});
}
void handleServerTablespaces(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w, {" Tablespaces", 5, "/tblspc", kStripAll, "server/tblspc.html"});
}
void handleServerReplication(const PageContext& c, const Request& r, Response& w) {
  // The lists are sorted through `prepare`, so the record already sees them in name order. The
  // sort is stable: entries of the same name keep the order they have in the report.
  sectionPage(c, r, w, {" Replication", 6, "/repl", kStripAll, "server/repl.html"}, [](statora::Model& m) {
    std::stable_sort(m.Publications.begin(), m.Publications.end(),
                     [](const auto& a, const auto& b) { return a.Name < b.Name; });
    std::stable_sort(m.Subscriptions.begin(), m.Subscriptions.end(),
                     [](const auto& a, const auto& b) { return a.Name < b.Name; });
  });
}
void handleServerWAL(const PageContext& c, const Request& r, Response& w) {
  // Clearing one bit of kStripAll asks for everything to be stripped except the settings.
  sectionPage(c, r, w, {" WAL Files", 7, "/wal", kStripAll & ~kStripSettings, "server/wal.html"});
}
void handleServerBGWriter(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w, {" BG Writer", 8, "/bgw", kStripAll & ~kStripSettings, "server/bgw.html"});
}
void handleServerVacuum(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w, {" Vacuum", 9, "/vacuum", kStripAll & ~kStripSettings, "server/vacuum.html"});
}
void handleServerRoles(const PageContext& c, const Request& r, Response& w) {
  sectionPage(c, r, w, {" Roles", 10, "/roles", kStripAll, "server/roles.html"});
}

// This handler starts from getDataForServerPages and not serverPage, since the title depends on a
// name that must first be found in the report. The report is not stripped here; the view options
// carry the database name instead.
void handleServerDatabase(const PageContext& c, const Request& r, Response& w) {
  auto p = getDataForServerPages(c, r, w);
  if (!p) return;
  const std::string dbName = r.vars["dbname"];
  const auto& dbs = p->report->Databases;
  if (std::none_of(dbs.begin(), dbs.end(), [&](const auto& d) { return d.Name == dbName; })) {
    notFound(w);
    return;
  }
  p->title += " " + dbName;
  // Entry 1 is the one the databases page marks, so a database or table page shows under it.
  p->side[1].Active = true;
  auto d = p->record(c, {0, dbName, ""});
  d.set("DBName", dbName);
  w.status = 200;
  (void)c.renderer->Render(w, "server/db.html", d);
}

void handleServerTable(const PageContext& c, const Request& r, Response& w) {
  auto p = getDataForServerPages(c, r, w);
  if (!p) return;
  const std::string dbName = r.vars["dbname"];
  const std::string table = r.vars["table"];
  const auto& m = *p->report;
  if (std::none_of(m.Databases.begin(), m.Databases.end(), [&](const auto& d) { return d.Name == dbName; })) {
    notFound(w);
    return;
  }
  // The table of the path's database only: another database's table of
  // the same name is not this one.
  auto t = std::find_if(m.Tables.begin(), m.Tables.end(), [&](const statora::Table& t) {
    // The path holds schema and table joined by a dot, and either part may contain dots itself, so
    // the parts are compared in place and the text is never split. For "public" and "orders" the
    // length must be 6 + 1 + 6 = 13, with the dot at index 6. The length test has to come first:
    // it keeps the index and the offsets after it inside the string.
    return t.DBName == dbName && t.SchemaName.size() + 1 + t.Name.size() == table.size() &&
           table.compare(0, t.SchemaName.size(), t.SchemaName) == 0 && table[t.SchemaName.size()] == '.' &&
           table.compare(t.SchemaName.size() + 1, std::string::npos, t.Name) == 0;
  });
  if (t == m.Tables.end()) {
    notFound(w);
    return;
  }
  // PostgreSQL marks a materialized view with the relation kind "m".
  const bool isMV = t->RelKind == "m";
  p->title += " " + dbName + " " + table;
  p->side[1].Active = true;
  auto d = p->record(c, {0, dbName, table});
  d.set("DBName", dbName);
  d.set("Table", table);
  d.set("IsMV", isMV);
  w.status = 200;
  (void)c.renderer->Render(w, "server/table.html", d);
}

}  // namespace vantreld::pages
