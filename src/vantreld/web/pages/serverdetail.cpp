#include "vantreld/web/pages/serverdetail.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

void handleServerLocks(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerConfig(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerAlerts(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerChangeAlerts(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerDiag(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerTopk(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }

}  // namespace vantreld::pages
