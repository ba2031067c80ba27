// The account pages: sign-up, e-mail verification, invitations, login,
// logout, password reset and the profile.
// Page handlers over the page context (page.h); the route table of webUI
// mounts them:
//   handleSignup   "/signup"
//   handleLogin    "/login"
//   handleLogout   "/logout"
//   handleForgot   "/forgot"
//   handleReset    "/reset/{slug}"
//   handleVerify   "/verify/{slug}"
//   handleInvite   "/invite/{slug}"
//   handleProfile  "/profile" (behind the login)
// Handlers not built yet answer through notBuiltYet (501).
#pragma once

#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

void handleSignup(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleLogin(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleLogout(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleForgot(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleReset(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleVerify(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleInvite(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleProfile(const PageContext& c, const util::web::Request& r, util::web::Response& w);

}  // namespace vantreld::pages
