// The server's lock, configuration, alert, change-alert, diagnostics and
// top-k pages, behind the login, under "/server/{slug}".
// Page handlers over the page context (page.h); the route table of webUI
// mounts them:
//   handleServerLocks         ".../locks"
//   handleServerConfig        ".../config"
//   handleServerAlerts        ".../alerts"
//   handleServerChangeAlerts  ".../chalerts"
//   handleServerDiag          ".../diag"
//   handleServerTopk          ".../topk"
// Handlers not built yet answer through notBuiltYet (501).
#pragma once

#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

void handleServerLocks(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerConfig(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerAlerts(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerChangeAlerts(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerDiag(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerTopk(const PageContext& c, const util::web::Request& r, util::web::Response& w);

}  // namespace vantreld::pages
