/*
 * Holds the parts that page handlers share: two questions to the context, the common template
 * values and the two error pages built on them.
 */
#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

using util::web::Request;
using util::web::Response;

std::string PageContext::dummyHash() const {
  // The loaded pointer keeps the string alive while it is copied, whatever is stored in the slot
  // meanwhile.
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
  // Sets the status outright, so one set earlier by the handler does not remain.
  w.status = 200;
  if (c.renderer) (void)c.renderer->Render(w, "400.html", commonPage(c, "Vantrel - Client Error"));
}

void render500(const PageContext& c, Response& w, const Request&) {
  w.status = 200;
  if (c.renderer) (void)c.renderer->Render(w, "500.html", commonPage(c, "Vantrel - Internal Server Error"));
}

}  // namespace vantreld::pages
