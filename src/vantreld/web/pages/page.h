// What every page handler works with: the page context, the common page
// values and the error pages.
//
// A page handler is a free function over a PageContext, the request and the
// response. webUI owns the one context, fills it in Start and shares it
// read-only with every request thread; the renderer is safe across threads,
// the dummy hash is published whole, the live settings are read under their
// lock. The context owns the renderer and the cipher; storage is shared with
// the rest of the daemon; ext, config and mailTemplates refer to the
// application's values, which outlive the front end.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "db/maindb.h"
#include "util/crypter.h"
#include "util/template_dir.h"
#include "util/template_set.h"
#include "util/web/http.h"
#include "util/web/renderer.h"
#include "vantreld/core/appcontext.h"
#include "vantreld/intake/ratelimit.h"

namespace vantreld::pages {

struct PageContext {
  PageContext(const ExtURLs& e, const LiveConfig& c, const std::shared_ptr<const util::TemplateDir>& m)
      : ext(e), config(c), mailTemplates(m) {}

  std::shared_ptr<db::MainDB> db;                  // storage
  std::unique_ptr<util::web::Renderer> renderer;   // the page templates
  util::Crypter crypter;                           // the session-cookie cipher
  Clock now;                                       // seconds of the Unix clock
  const ExtURLs& ext;                              // external URL values
  const LiveConfig& config;                        // the live settings
  const std::shared_ptr<const util::TemplateDir>& mailTemplates;
  // The bcrypt hash of the dummy password, published once, whole, by the
  // task that makes it.
  std::shared_ptr<std::atomic<std::shared_ptr<const std::string>>> dummyHashSlot =
      std::make_shared<std::atomic<std::shared_ptr<const std::string>>>();

  // The dummy hash, or "" while it is being made.
  std::string dummyHash() const;
  // True when the site is served over https (cookies get Secure).
  bool secure() const;
};

using PageHandler = void (*)(const PageContext&, const util::web::Request&, util::web::Response&);

// The values every page gets: HeadTitle, ExtURLFull, ExtURLPath, ShowCrisp.
util::TemplateData commonPage(const PageContext& c, const std::string& title);
// "400.html" and "500.html", both with status 200.
void render400(const PageContext& c, util::web::Response& w, const util::web::Request& r);
void render500(const PageContext& c, util::web::Response& w, const util::web::Request& r);

}  // namespace vantreld::pages
