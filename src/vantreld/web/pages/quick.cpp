// The quick-view pages: an overview, seven section pages, a page per
// database and the settings page, open to anyone holding the slug.
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "db/pq.h"
#include "util/log.h"
#include "vantreld/web/pages/pages.h"
#include "vantreld/web/pages/quick.h"
#include "vantreld/web/pages/record.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

namespace {

// The quick view of the path's slug; nothing when the request has been
// answered (404 for no valid quick view, the 500 page for a storage
// failure).
std::optional<db::QuickView> quickGet(const PageContext& c, const Request& r, Response& w) {
  // The slug comes straight from the path. A found view is moved out to the caller, so the handler
  // owns its own copy of the report for the whole request.
  auto q = c.db->QuickGet(r.vars["slug"]);
  if (q) return std::move(*q);
  // A slug without a row is an ordinary miss and gets the plain 404. Any other error is logged
  // with the slug and answered with the 500 page, so a storage failure does not look like an
  // unknown link.
  if (q.error().is(db::ErrNoRows)) {
    notFound(w);
  } else {
    VLOG("quick view {}: {}", r.vars["slug"], q.error());
    render500(c, w, r);
  }
  return std::nullopt;
}

// Whole Unix seconds of the expiry; the cast drops any fraction of a second.
int64_t untilUnix(const db::QuickView& q) {
  return std::chrono::duration_cast<std::chrono::seconds>(q.ValidUntil.time_since_epoch()).count();
}

// dataCommon with the quick sidebar, entry `active` marked.
util::TemplateData quickCommon(const PageContext& c, const std::string& title, sidebar sb) {
  auto d = commonPage(c, title);
  d.set("Sidebar", sidebarData(sb));
  d.set("Quick", true);  // links lead to the quick pages
  return d;
}

// What sets one section page apart. The field active is the zero-based position of the page's
// entry in makeQuickSidebar, so reordering that sidebar means changing the numbers in the handlers
// below.
struct QuickPage {
  const char* title;
  int active;
  const char* tmpl;
};

// Common path of the section pages: load the view, mark the sidebar entry, build the template
// data, then render. Status 200 is set just before rendering, after the last step that could
// answer otherwise.
void quickPage(const PageContext& c, const Request& r, Response& w, const QuickPage& p) {
  auto q = quickGet(c, r, w);
  if (!q) return;
  const std::string slug = r.vars["slug"];
  auto sb = makeQuickSidebar(q->Report, slug, c.ext.Path);
  // The index is not checked, so p.active must stay below the number of entries makeQuickSidebar
  // returns.
  sb[static_cast<size_t>(p.active)].Active = true;
  auto d = quickCommon(c, p.title, std::move(sb));
  // With no database and no table chosen, the lists cover the whole report and the keys
  // "database", "extensions" and "disabled_triggers" stay unset.
  util::SetMoved(d, "Model", modelData(q->Report, {c.now(), "", ""}));
  d.set("Slug", slug);
  d.set("Until", std::to_string(untilUnix(*q)));
  w.status = 200;
  (void)c.renderer->Render(w, p.tmpl, d);
}

}  // namespace

void handleQuickOverview(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"Quick Overview", 0, "quick/overview.html"});
}
void handleQuickReplication(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"Quick Replication", 1, "quick/repl.html"});
}
void handleQuickWAL(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"WAL Files", 2, "quick/wal.html"});
}
void handleQuickBGWriter(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"BG Writer", 3, "quick/bgw.html"});
}
void handleQuickBackends(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"Backends", 4, "quick/backends.html"});
}
void handleQuickVacuum(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"Vacuum", 5, "quick/vacuum.html"});
}
void handleQuickRoles(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"Roles", 6, "quick/roles.html"});
}
void handleQuickTablespaces(const PageContext& c, const Request& r, Response& w) {
  quickPage(c, r, w, {"Tablespaces", 7, "quick/tblspc.html"});
}

void handleQuickDB(const PageContext& c, const Request& r, Response& w) {
  const std::string slug = r.vars["slug"];
  const std::string& oidText = r.vars["oid"];
  int64_t oid = 0;
  auto [end, ec] = std::from_chars(oidText.data(), oidText.data() + oidText.size(), oid);
  // The whole text must be one number that fits int64_t. "12x" parses as 12 but stops before the
  // end, and a number too large sets ec, so both get 404 before storage is asked.
  if (oidText.empty() || ec != std::errc() || end != oidText.data() + oidText.size()) {
    VLOG("bad oid string [{}] for slug [{}]", oidText, slug);
    notFound(w);
    return;
  }
  auto q = quickGet(c, r, w);
  if (!q) return;
  // dbp points into q->Report, so q has to stay alive and unchanged while it is used.
  const statora::Database* dbp = q->Report.DatabaseByOID(oid);
  // An empty name must stop here: modelData reads an empty db as no filter and would list the
  // tables of every database on this page.
  if (!dbp || dbp->Name.empty()) {
    VLOG("no oid [{}] in model for slug [{}]", oid, slug);
    notFound(w);
    return;
  }
  const std::string dbName = dbp->Name;
  auto sb = makeQuickSidebar(q->Report, slug, c.ext.Path);
  // Built from the parsed number, not the path text, so "007" gives ".../db/7". It has to match
  // the Href that makeQuickSidebar writes, or no child is marked.
  const std::string href = fmt::format("{}quick/{}/db/{}", c.ext.Path, slug, oid);
  // The lambda lets one return leave both loops at the first match.
  [&] {
    for (auto& e : sb)
      for (auto& ch : e.Children)
        if (ch.Href == href) {
          ch.Active = true;
          return;
        }
  }();
  auto d = quickCommon(c, "Database " + dbName, std::move(sb));
  util::SetMoved(d, "Model", modelData(q->Report, {c.now(), dbName, ""}));
  d.set("Slug", slug);
  d.set("Until", std::to_string(untilUnix(*q)));
  d.set("OID", std::to_string(oid));
  d.set("DBName", dbName);
  w.status = 200;
  (void)c.renderer->Render(w, "quick/db.html", d);
}

void handleQuickSettings(const PageContext& c, const Request& r, Response& w) {
  auto q = quickGet(c, r, w);
  if (!q) return;
  const std::string slug = r.vars["slug"];
  // On nullopt the 500 response is already written, so the handler must not touch w again.
  auto list = settingsPageData(c, r, w, q->Report, PreNineKey::As93, slug);
  if (!list) return;
  auto sb = makeQuickSidebar(q->Report, slug, c.ext.Path);
  // Relies on Settings being the last sidebar entry.
  sb.back().Active = true;
  auto d = quickCommon(c, "Settings", std::move(sb));
  util::SetMoved(d, "Settings", std::move(*list));
  d.set("Slug", slug);
  d.set("Until", std::to_string(untilUnix(*q)));
  w.status = 200;
  (void)c.renderer->Render(w, "quick/settings.html", d);
}

}  // namespace vantreld::pages
