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
// A handler takes "POST" as a form submission and any other method as a
// request for the page. Storage failures give "500.html", bad form fields
// "400.html" (both status 200). Handlers keep no state between requests;
// the reset mail and the mailing-list call run as background tasks.
#pragma once

#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

// Adds a signed-up address to the mailing list (ListID of the live
// settings; nothing when it is empty). Failures are logged. Run as a
// background task.
void addToMailChimp(const LiveConfig& config, const std::string& email);

void handleSignup(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleLogin(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleLogout(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleForgot(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleReset(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleVerify(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleInvite(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleProfile(const PageContext& c, const util::web::Request& r, util::web::Response& w);

}  // namespace vantreld::pages
