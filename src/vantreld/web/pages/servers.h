// The server list and the start page, behind the login.
// Page handlers over the page context (page.h); the route table of webUI
// mounts them:
//   handleRoot     "/" (redirects to "servers")
//   handleServers  "/servers"
#pragma once

#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

void handleRoot(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServers(const PageContext& c, const util::web::Request& r, util::web::Response& w);

}  // namespace vantreld::pages
