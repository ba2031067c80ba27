#include "vantreld/web/pages/quick.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

void handleQuickOverview(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickReplication(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickWAL(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickBGWriter(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickBackends(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickVacuum(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickRoles(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickTablespaces(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickDB(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleQuickSettings(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }

}  // namespace vantreld::pages
