/*
 * Runs the browser front end: it prepares what the pages need, builds the routes, wraps them in
 * compression, origin check and access log, and listens. newWebFrontEnd gives the daemon a thin
 * object that creates the browser API and passes Start and Stop on to webUI. The page handlers
 * share page_, whose storage, crypter and renderer are filled in by Start before the server
 * accepts a request. Handlers own the webUI they belong to, so Stop, or a failed Start, has to
 * take the router apart again.
 */
#include "vantreld/web/webui.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/endpoints.h"
#include "util/bcrypt.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/web/json.h"
#include "util/web/static.h"
#include "vantreld/core/tasks.h"
#include "vantreld/intake/ratelimit.h"
#include "vantreld/web/pages/account.h"
#include "vantreld/web/pages/pages.h"
#include "vantreld/web/pages/quick.h"
#include "vantreld/web/pages/server.h"
#include "vantreld/web/pages/serverdetail.h"
#include "vantreld/web/pages/servers.h"

namespace vantreld {

using util::web::Handler;
using util::web::Request;
using util::web::Response;

namespace {

// Enough threads that slow clients and the seconds of bcrypt work of logins
// and sign-ups do not hold up everyone else.
constexpr size_t kServerThreads = 64;
// Bounds the orderly shutdown in Stop; when the server reports an error, that is logged and the
// teardown goes on.
constexpr auto kStopDeadline = std::chrono::seconds(5);
constexpr const char* kDummyPassword = "vantrel dummy password for unknown users";

// The origin check: a browser request from another origin is refused.
struct checkOrigin {
  Handler next;
  const LiveConfig* config;

  void ServeHTTP(const Request& r, Response& w) const {
    // Read anew for each request, so a changed origin takes effect without a restart. Whether the
    // check is installed at all is decided once, in Start.
    std::string origin = config->With([](const util::Config& c) { return c.Origin; });
    const std::string& got = r.headers.get("Origin");
    // A request without an Origin header passes, since browsers leave it out of ordinary page
    // loads. The comparison is exact, so scheme, port and a trailing slash all count.
    if (!got.empty() && got != origin) {
      VLOG("disallowing request, origin mismatch: origin='{}', ip={}", util::escapeControls(got),
           util::web::GetRealIP(r));
      w.error(403, "Forbidden");
      return;
    }
    w.headers.set("Allow-Access-Control-Origin", origin);
    next(r, w);
  }
};

}  // namespace

// Only the clock and the application's values are set here; page_ is not ready for handlers until
// Start has run.
webUI::webUI(AppContext& g) : g_(g), page_(g.ext, g.config, g.mailTemplates) { page_.now = &UnixNow; }

webUI::~webUI() = default;

// The handler holds a shared pointer to this object, so webUI must itself be owned by a
// shared_ptr, or shared_from_this throws. It also forms a cycle, as webUI owns the router and the
// router owns the handlers; release() breaks it by dropping router_.
Handler webUI::page(pages::PageHandler fn) {
  return [self = shared_from_this(), fn](const Request& r, Response& w) { fn(self->page_, r, w); };
}

void webUI::handlePing(const Request&, Response& w) const {
  w.status = 200;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  const ProcessFigures f = pingFigures_.get();
  // With 12.5 MiB allocated and 70 threads the line ends in "12.50 70".
  w.body = fmt::format("OK {}/{} {:.2f} {}", kVersion, kRevision, f.allocatedMiB, f.threads);
}

util::Error webUI::buildRoutes(util::web::Router& rt, const std::shared_ptr<api::RestV1>& rest,
                               const std::shared_ptr<api::WebV1>& web) {
  auto self = shared_from_this();
  rt.HandlePrefix("/assets/", util::web::FileServer(kAssetDir, "/assets/"));
  util::Error err;
  // Keeps the first error and skips the routes after it, so the long list below needs a single
  // check at the end.
  auto add = [&](util::web::Router& r, std::string_view tmpl, Handler h) {
    if (err.ok()) err = r.Handle(tmpl, std::move(h));
  };
  add(rt, "/favicon.ico", util::web::ServeFile(std::string(kAssetDir) + "favicon.ico"));
  add(rt, "/robots.txt", util::web::ServeFile(std::string(kAssetDir) + "robots.txt"));

  auto restSrv = api::NewRestV1Server("/api/v1/", *rest);
  restSrv->SetMetricStorer(g_.storer);
  // The server object is given *rest and not the pointer, so the handler captures rest as well to
  // keep the implementation alive. The browser API below does the same with web.
  add(rt, "/api/v1/{rest:[a-zA-Z0-9=\\-\\/]+}",
      [restSrv, rest](const Request& r, Response& w) { restSrv->ServeHTTP(r, w); });

  auto& wr = rt.Subrouter("/web/v1");
  // Covers the routes of this subrouter only. The operations behind it read the result through
  // callerID and answer 403 themselves where a login is required.
  wr.Use([self](Handler next) { return self->checkLogin(std::move(next)); });
  auto webSrv = api::NewWebV1Server("/web/v1/", *web);
  webSrv->SetMetricStorer(g_.storer);
  add(wr, "/{rest:[a-zA-Z0-9=\\-\\/]+}", [webSrv, web](const Request& r, Response& w) { webSrv->ServeHTTP(r, w); });

  add(rt, "/ping", [self](const Request& r, Response& w) { self->handlePing(r, w); });

  // Quick views, then the account pages: no login.
  using namespace pages;
  const std::string quick = "/quick/{slug:[A-Za-z0-9]{22}}";
  add(rt, quick, page(handleQuickOverview));
  add(rt, quick + "/repl", page(handleQuickReplication));
  add(rt, quick + "/wal", page(handleQuickWAL));
  add(rt, quick + "/bgw", page(handleQuickBGWriter));
  add(rt, quick + "/backends", page(handleQuickBackends));
  add(rt, quick + "/vacuum", page(handleQuickVacuum));
  add(rt, quick + "/roles", page(handleQuickRoles));
  add(rt, quick + "/tblspc", page(handleQuickTablespaces));
  add(rt, quick + "/db/{oid:[0-9]{1,10}}", page(handleQuickDB));
  add(rt, quick + "/settings", page(handleQuickSettings));
  add(rt, "/signup", page(handleSignup));
  add(rt, "/login", page(handleLogin));
  add(rt, "/logout", page(handleLogout));
  add(rt, "/forgot", page(handleForgot));
  add(rt, "/reset/{slug:[A-Za-z0-9]{22}}", page(handleReset));
  add(rt, "/verify/{slug:[A-Za-z0-9]{22}}", page(handleVerify));
  add(rt, "/invite/{slug:[A-Za-z0-9]{22}}", page(handleInvite));

  // Pages behind the login.
  add(rt, "/", needLogin(page(handleRoot)));
  add(rt, "/servers", needLogin(page(handleServers)));
  add(rt, "/profile", needLogin(page(handleProfile)));

  auto& sr = rt.Subrouter("/server/{slug:[A-Za-z0-9_.-]{1,64}}");
  // A table route extends this one: "/server/web1/db/sales/public.orders" has dbname "sales" and
  // table "public.orders". Dots are allowed in the table part but not in dbname.
  const std::string db = "/db/{dbname:[A-Za-z0-9_-]{1,128}}";
  // The first two entries make a server's page answer both with and without a trailing slash. Each
  // entry is put behind needLogin in the loop body, so a page added to this list cannot miss the
  // login.
  for (auto [tmpl, fn] : std::initializer_list<std::pair<std::string, PageHandler>>{
           {"", handleServer},
           {"/", handleServer},
           {"/repl", handleServerReplication},
           {"/wal", handleServerWAL},
           {"/bgw", handleServerBGWriter},
           {"/backends", handleServerBackends},
           {"/locks", handleServerLocks},
           {"/queries", handleServerQueries},
           {"/vacuum", handleServerVacuum},
           {"/roles", handleServerRoles},
           {"/tblspc", handleServerTablespaces},
           {"/dbs", handleServerDatabases},
           {db, handleServerDatabase},
           {db + "/{table:[A-Za-z0-9_.-]{1,128}}", handleServerTable},
           {"/config", handleServerConfig},
           {"/alerts", handleServerAlerts},
           {"/chalerts", handleServerChangeAlerts},
           {"/diag", handleServerDiag},
           {"/topk", handleServerTopk}})
    add(sr, tmpl, needLogin(page(fn)));
  return err;
}

util::Error webUI::Start(std::shared_ptr<db::MainDB> db, std::shared_ptr<api::RestV1> rest,
                         std::shared_ptr<api::WebV1> web) {
  page_.db = std::move(db);

  std::string secret;
  if (auto it = g_.siteConfig.find(kSiteSecretKey); it != g_.siteConfig.end()) secret = it->second;
  auto crypter = util::NewCrypter(secret);
  if (!crypter) {
    VLOG("failed to initialize crypter: {}", crypter.error());
    return crypter.error();
  }
  page_.crypter = std::move(*crypter);

  // Logins of unknown addresses compare against this hash, so that they
  // take as long as a wrong password.
  goTask("dummy password hash", [slot = page_.dummyHashSlot, cost = dummyCost_] {
    auto h = util::bcrypt::GenerateFromPassword(kDummyPassword, cost);
    if (h) slot->store(std::make_shared<const std::string>(std::move(*h)));
  });

  // One snapshot serves the rest of Start, so later changes to Debug, AccessLog or Listen do not
  // alter what is set up here.
  const util::Config cfg = g_.config.Get();
  // The pages' own functions, unless start-up put others under their names.
  util::TemplateFuncs funcs = g_.pageFuncs;
  for (auto& [name, fn] : pages::pageTemplateFuncs()) funcs.try_emplace(name, fn);
  page_.renderer = util::web::NewRenderer(kTemplateDir, std::move(funcs));
  auto& renderer = *page_.renderer;
  renderer.SetAutoReload(cfg.Debug);
  if (auto err = renderer.EnableAssetMapping(kAssetMapFile, g_.ext.Path + "assets/"); !err.ok()) {
    VLOG("asset mapping failed: {}", err);
    return err;
  }
  if (auto err = renderer.Load(); !err.ok()) {
    VLOG("failed to load templates: {}", err);
    return err;
  }

  router_ = std::make_shared<util::web::Router>();
  if (auto err = buildRoutes(*router_, rest, web); !err.ok()) {
    VLOG("webui: {}", err);
    // The routes added before the error hold this object; keeping the router would keep both alive
    // for good.
    router_.reset();
    return err;
  }
  // The chain is built from the inside out. A request meets the access log first, then the origin
  // check, compression and the router, so a refused origin is still logged and never reaches a
  // page.
  Handler h = [rt = router_](const Request& r, Response& w) { rt->ServeHTTP(r, w); };
  h = util::web::Compress(std::move(h));
  if (!cfg.Origin.empty()) {
    VLOG("webui: allowing ajax requests only from {}", cfg.Origin);
    auto co = std::make_shared<checkOrigin>(checkOrigin{std::move(h), &g_.config});
    h = [co](const Request& r, Response& w) { co->ServeHTTP(r, w); };
  }
  if (cfg.AccessLog) {
    auto log = util::web::AccessLog::Open(kAccessLogFile);
    if (!log) {
      // The access log is optional: a failure to open it is logged and the front end starts
      // without it.
      VLOG("failed to open access log, disabling: {}", log.error());
    } else {
      accessLog_ = *log;
      h = accessLog_->Wrap(std::move(h));
      VLOG("writing HTTP access log to {}", kAccessLogFile);
    }
  }

  // An empty address, like ":0", is every interface on a free port.
  auto addr = cfg.Listen.empty() ? util::Result<std::pair<std::string, int>>(std::make_pair(std::string(), 0))
                                 : util::web::SplitHostPort(cfg.Listen);
  util::Error err;
  if (!addr) {
    err = addr.error();
  } else {
    util::web::ServerOptions opts;
    opts.read_timeout = std::chrono::seconds(5);
    opts.write_timeout = std::chrono::seconds(120);
    opts.threads = kServerThreads;
    server_ = std::make_unique<util::web::Server>(std::move(h), opts);
    std::string host = addr->first.empty() ? "0.0.0.0" : addr->first;
    err = server_->Start(host, addr->second);
  }
  if (!err.ok()) {
    VLOG("webui: failed to listen at {}: {}", cfg.Listen, err);
    // server_ is already set when listening fails, so the same teardown as in Stop is needed
    // before the error goes back.
    release();
    return err;
  }
  VLOG("webui: started, listening on {}", cfg.Listen);
  return {};
}

// Gives 0 before a start, after a failed one and after Stop.
int webUI::port() const { return server_ ? server_->port() : 0; }

// The server goes first, because its handler chain writes to the access log and calls the router.
// Dropping router_ ends the cycle with the handlers described at page(). Every step accepts what
// was never set up, so a partly finished Start can be undone too.
void webUI::release() {
  server_.reset();
  if (accessLog_) accessLog_->Close();
  accessLog_.reset();
  router_.reset();
}

// May be called without a running server, or twice; then only the empty teardown and the log line
// remain.
void webUI::Stop() {
  if (server_) {
    if (auto err = server_->Stop(kStopDeadline); !err.ok()) VLOG("webui: http server shutdown: {}", err);
  }
  release();
  VLOG("webui: stopped");
}

namespace {

class webFrontEnd : public WebFrontEnd {
 public:
  explicit webFrontEnd(AppContext& g) : g_(g), ui_(std::make_shared<webUI>(g)) {}
  util::Error Start(std::shared_ptr<db::MainDB> db, std::shared_ptr<api::RestV1> rest) override {
    if (!rest || !db) return util::Error("webui: no storage or REST implementation");
    // db is copied here and moved only in the next statement, so the browser API and the pages
    // share one storage object. Swapping the two would hand the API a null pointer.
    auto web = newWebAPI(db, g_);
    return ui_->Start(std::move(db), std::move(rest), std::move(web));
  }
  void Stop() override { ui_->Stop(); }

 private:
  AppContext& g_;
  std::shared_ptr<webUI> ui_;
};

}  // namespace

// The front end keeps a reference to g, which must outlive it.
std::unique_ptr<WebFrontEnd> newWebFrontEnd(AppContext& g) { return std::make_unique<webFrontEnd>(g); }

}  // namespace vantreld
