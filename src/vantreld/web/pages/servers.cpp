#include "vantreld/web/pages/servers.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

void handleRoot(const PageContext& c, const Request&, Response& w) {
  util::web::Redirect(w, c.ext.Path + "servers", 302);
}
void handleServers(const PageContext& c, const Request& r, Response& w) { notBuiltYet(c, r, w); }

}  // namespace vantreld::pages
