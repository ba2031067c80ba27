// The page renderer: every file below a template directory, named by its
// path below it ("login.html", "server/alerts.html"), in one set where each
// template can include every other as a partial ({{>server/nav.html}}).
//
// Syntax, data, escaping and functions: util/template_set.h. Page data is a
// util::TemplateData object; the page records' fields are its keys
// ("HeadTitle", "ExtURLPath", "Model", ...), embedded records' fields sit on
// the same object. The caller's functions and "asset" are called as
// {{#fn.name}}..{{/fn.name}}.
//
// Report and user text reaches a page only as escaped text ({{Name}}, also
// inside quoted attributes) or as JSON in a <script> through ScriptJSON:
//
//   page.set("ModelJSON", util::web::ScriptJSON(model_json));
//   <script>var model = {{{ModelJSON}}};</script>
//
// Unescaped output is refused at load for names that do not end in "JSON".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/template_set.h"
#include "util/web/http.h"

namespace util::web {

// JSON text made safe for a <script> element: "<", ">", "&", U+2028 and
// U+2029 become \u escapes (they can only occur inside JSON strings, where
// the escape means the same). Output of util::json::Writer passes unchanged.
std::string ScriptJSON(std::string_view json);

class Renderer {
 public:
  // NewRenderer: no reload, no asset map.
  Renderer(std::string dir, TemplateFuncs funcs);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void SetAutoReload(bool on) { autoReload_ = on; }

  // Reads the asset map file ({"assets": {"app.css": "app.3f2a9c.css"}}).
  // On success the map and prefix are used by "asset" from the next Load on;
  // a failure keeps the earlier map, file and prefix.
  Error EnableAssetMapping(const std::string& file, const std::string& url_prefix);

  // Builds a new set from the directory and, when it loads and checks
  // cleanly, makes it current together with the asset map it was built
  // with. A failure keeps the current set. Logs nothing.
  Error Load();

  // Renders name with data into out (appending). In reload mode the asset
  // map and templates are read from disk first; a failed reload keeps the
  // last good set. Logs "renderer: <name>: <error>" on failure.
  Error Render(std::string& out, std::string_view name, const TemplateData& data);
  // The same into a response: the body (also the part written before a
  // failure) as "text/html; charset=utf-8". The status is left alone.
  Error Render(Response& res, std::string_view name, const TemplateData& data);

  // "asset": the prefix followed by the mapped name, or by the name itself
  // when the map lacks it.
  static std::string AssetURL(const std::map<std::string, std::string>& map, const std::string& prefix,
                              std::string_view name);

 private:
  using AssetMap = std::map<std::string, std::string>;

  // The three below run under reloadMutex_.
  Error enableAssetMapping(const std::string& file, const std::string& url_prefix);
  Error loadAll();
  Error load(const std::string& subdir, TemplateSet& set) const;
  // The set to render with; reloads first in reload mode.
  std::shared_ptr<const TemplateSet> current();

  const std::string dir_;
  // Written only under reloadMutex_; read without it when autoReload_ is off
  // (nothing changes after start-up then).
  std::shared_ptr<const TemplateSet> root_;
  bool autoReload_ = false;
  std::mutex reloadMutex_;
  std::string assetMapFile_;
  std::shared_ptr<const AssetMap> assetMap_;  // null: no map
  std::string assetURLPrefix_;
  const TemplateFuncs funcs_;
};

inline std::unique_ptr<Renderer> NewRenderer(std::string dir, TemplateFuncs funcs) {
  return std::make_unique<Renderer>(std::move(dir), std::move(funcs));
}

}  // namespace util::web
