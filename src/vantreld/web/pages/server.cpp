#include "vantreld/web/pages/server.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

void handleServer(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerReplication(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerWAL(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerBGWriter(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerBackends(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerQueries(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerVacuum(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerRoles(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerTablespaces(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerDatabases(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerDatabase(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }
void handleServerTable(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }

}  // namespace vantreld::pages
