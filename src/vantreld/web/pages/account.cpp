#include "vantreld/web/pages/account.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

void handleSignup(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleLogin(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleLogout(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleForgot(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleReset(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleVerify(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleInvite(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleProfile(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }

}  // namespace vantreld::pages
