#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

std::string PageContext::dummyHash() const {
  auto h = dummyHashSlot->load();
  return h ? *h : std::string();
}

bool PageContext::secure() const { return ext.Full.rfind("https://", 0) == 0; }

util::TemplateData commonPage(const PageContext& c, const std::string& title) {
  util::TemplateData d;
  d.set("HeadTitle", title);
  d.set("ExtURLFull", c.ext.Full);
  d.set("ExtURLPath", c.ext.Path);
  bool chat = c.config.With([](const util::Config& cfg) { return cfg.SupportChat; });
  d.set("ShowCrisp", chat);
  return d;
}

void render400(const PageContext& c, Response& w, const Request&) {
  w.status = 200;
  if (c.renderer) (void)c.renderer->Render(w, "400.html", commonPage(c, "Vantrel - Client Error"));
}

void render500(const PageContext& c, Response& w, const Request&) {
  w.status = 200;
  if (c.renderer) (void)c.renderer->Render(w, "500.html", commonPage(c, "Vantrel - Internal Server Error"));
}

void notBuiltYet(const PageContext& c, const Request& r, Response& w) {
  w.status = 501;
  std::string page;
  auto d = commonPage(c, "Vantrel - Not built yet");
  if (c.renderer && !c.renderer->Render(page, "layout/head.html", d)) {
    page += "<main class=\"content narrow\">\n<h1>Not built yet</h1>\n<p>This page is not built yet.</p>\n</main>\n";
    if (!c.renderer->Render(page, "layout/foot.html", d)) {
      w.headers.set("Content-Type", "text/html; charset=utf-8");
      w.body = std::move(page);
      return;
    }
  }
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "This page is not built yet: " + r.path + "\n";
}

}  // namespace vantreld::pages
