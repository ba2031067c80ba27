// The server list: the user's own servers and those shared with the user.
#include "util/log.h"
#include "vantreld/web/pages/pages.h"
#include "vantreld/web/pages/servers.h"
#include "vantreld/web/webui.h"
#include "vantreld/web/pages/record.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

namespace {

// Turns each row into a template map, keeping the order of the list. Counts and times go in as
// text, each beside a has_ flag that is a real bool.
util::TemplateData serverList(const std::vector<db::ServerInfo>& list, int64_t now) {
  util::TemplateData out{util::TemplateData::type::list};
  for (const auto& s : list) {
    util::TemplateData d;
    d.set("name", s.Name);
    d.set("slug", s.Slug);
    bool reported = s.LastReport > 0;
    d.set("last", std::to_string(reported ? s.LastReport : 0));
    d.set("has_last", reported);
    // Without a report this is no real age, so both uses below test reported first.
    int64_t ago = now - s.LastReport;
    // The first limit that fits wins and the divisions round down: 3599 s gives "59 min ago",
    // 172799 s "47 h ago" and 172800 s "2 days ago". A report time ahead of the clock makes ago
    // negative and reads "just now".
    d.set("last_ago", !reported  ? std::string("no report yet")
                      : ago < 60   ? std::string("just now")
                      : ago < 3600 ? std::to_string(ago / 60) + " min ago"
                      : ago < 172800 ? std::to_string(ago / 3600) + " h ago"
                                     : std::to_string(ago / 86400) + " days ago");
    // A server that stopped reporting for more than 30 minutes.
    d.set("stale", reported && ago > 1800);
    d.set("problems", std::to_string(s.Problems));
    d.set("has_problems", s.Problems > 0);
    d.set("shares", std::to_string(s.Shares));
    d.set("has_shares", s.Shares > 0);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

void handleRoot(const PageContext& c, const Request&, Response& w) {
  util::web::Redirect(w, c.ext.Path + "servers", 302);
}

void handleServers(const PageContext& c, const Request& r, Response& w) {
  // The first list of the pair fills "Servers", the second "SharedServers".
  auto lists = c.db->GetServersForUser(getUserIDFromContext(r.ctx));
  if (!lists) {
    VLOG("servers: {}", lists.error());
    render500(c, w, r);
    return;
  }
  // Read once, so that the ages in both lists count from the same moment.
  const int64_t now = c.now();
  auto d = commonPage(c, "Vantrel - Servers");
  d.set("Servers", serverList(lists->first, now));
  d.set("HasServers", !lists->first.empty());
  d.set("HasSharedServers", !lists->second.empty());
  d.set("SharedServers", serverList(lists->second, now));
  w.status = 200;
  (void)c.renderer->Render(w, "servers.html", d);
}

}  // namespace vantreld::pages
