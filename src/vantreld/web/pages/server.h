// The server pages, behind the login, under "/server/{slug}": the
// overview and the pages of one report area, database or table.
// Page handlers over the page context (page.h); the route table of webUI
// mounts them:
//   handleServer             "/server/{slug}" and "/server/{slug}/"
//   handleServerReplication  ".../repl"
//   handleServerWAL          ".../wal"
//   handleServerBGWriter     ".../bgw"
//   handleServerBackends     ".../backends"
//   handleServerQueries      ".../queries"
//   handleServerVacuum       ".../vacuum"
//   handleServerRoles        ".../roles"
//   handleServerTablespaces  ".../tblspc"
//   handleServerDatabases    ".../dbs"
//   handleServerDatabase     ".../db/{dbname}"
//   handleServerTable        ".../db/{dbname}/{table}"
#pragma once

#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

void handleServer(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerReplication(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerWAL(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerBGWriter(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerBackends(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerQueries(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerVacuum(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerRoles(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerTablespaces(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerDatabases(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerDatabase(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerTable(const PageContext& c, const util::web::Request& r, util::web::Response& w);

}  // namespace vantreld::pages
