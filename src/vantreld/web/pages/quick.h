// The quick-view pages: one stored report, reached by its slug, no login.
// Page handlers over the page context (page.h); the route table of webUI
// mounts them:
//   handleQuickOverview     "/quick/{slug}"
//   handleQuickReplication  "/quick/{slug}/repl"
//   handleQuickWAL          "/quick/{slug}/wal"
//   handleQuickBGWriter     "/quick/{slug}/bgw"
//   handleQuickBackends     "/quick/{slug}/backends"
//   handleQuickVacuum       "/quick/{slug}/vacuum"
//   handleQuickRoles        "/quick/{slug}/roles"
//   handleQuickTablespaces  "/quick/{slug}/tblspc"
//   handleQuickDB           "/quick/{slug}/db/{oid}"
//   handleQuickSettings     "/quick/{slug}/settings"
#pragma once

#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

void handleQuickOverview(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickReplication(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickWAL(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickBGWriter(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickBackends(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickVacuum(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickRoles(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickTablespaces(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickDB(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleQuickSettings(const PageContext& c, const util::web::Request& r, util::web::Response& w);

}  // namespace vantreld::pages
