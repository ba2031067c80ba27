/*
 * Turns a directory tree of templates into one set and renders pages from it. Load walks the
 * directory into a fresh set, checks it and swaps it in as root_; Render takes a shared pointer to
 * that set and executes the named template. The "asset" function is bound to the map and prefix
 * when a set is built, so EnableAssetMapping has to come before the Load that should use it. In
 * reload mode a render first repeats both steps from disk under reloadMutex_.
 */
#include "util/web/renderer.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "util/files.h"
#include "util/json/value.h"
#include "util/log.h"
#include "util/strings.h"

namespace util::web {

namespace fs = std::filesystem;

namespace {

// Decodes the asset map: {"assets": {name: mapped}}; the key "assets" is
// matched exactly first, else without regard to case. No such key, or null,
// gives no map.
Result<std::shared_ptr<const std::map<std::string, std::string>>> decode_asset_map(const std::string& text) {
  using Map = std::map<std::string, std::string>;
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error().wrap("asset map");
  if (doc->type == json::Value::Type::Null) return std::shared_ptr<const Map>();
  if (doc->type != json::Value::Type::Object) return Error("asset map: not a JSON object");
  const json::Value* assets = nullptr;
  // An exact "assets" ends the search, while a differently cased key is kept as a fallback: in
  // {"Assets": A, "assets": B} B is used.
  for (const auto& [key, value] : doc->members) {
    if (key == "assets") {
      assets = &value;
      break;
    }
    if (!assets && iequals(key, "assets")) assets = &value;
  }
  if (!assets || assets->type == json::Value::Type::Null) return std::shared_ptr<const Map>();
  if (assets->type != json::Value::Type::Object) return Error("asset map: \"assets\" is not an object");
  // An empty "assets" object gives an empty map, not a null one, so loadAll still registers
  // "asset" and names come back with just the prefix.
  auto map = std::make_shared<Map>();
  for (const auto& [key, value] : assets->members) {
    if (value.type != json::Value::Type::String) return errorf("asset map: value of \"{}\" is not a text", key);
    (*map)[key] = value.text;
  }
  return std::shared_ptr<const Map>(std::move(map));
}

}  // namespace

std::string ScriptJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); i++) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the third byte picks the escape. A
      // sequence cut off at the end is copied as it is.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// root_ starts as an empty set, so a Render before the first Load has a set to execute instead of
// a null pointer.
Renderer::Renderer(std::string dir, TemplateFuncs funcs)
    : dir_(std::move(dir)), root_(std::make_shared<TemplateSet>()), funcs_(std::move(funcs)) {}

std::string Renderer::AssetURL(const AssetMap& map, const std::string& prefix, std::string_view name) {
  auto it = map.find(std::string(name));
  return prefix + (it == map.end() ? std::string(name) : it->second);
}

Error Renderer::EnableAssetMapping(const std::string& file, const std::string& url_prefix) {
  std::lock_guard lock(reloadMutex_);
  return enableAssetMapping(file, url_prefix);
}

// Assigns the members after reading and decoding have succeeded, so they change together. root_ is
// untouched: the current set goes on with the map it captured.
Error Renderer::enableAssetMapping(const std::string& file, const std::string& url_prefix) {
  auto text = ReadFile(file);
  if (!text) return text.error();
  auto map = decode_asset_map(*text);
  if (!map) return map.error();
  assetMapFile_ = file;
  assetMap_ = std::move(*map);
  assetURLPrefix_ = url_prefix;
  return {};
}

Error Renderer::Load() {
  std::lock_guard lock(reloadMutex_);
  return loadAll();
}

Error Renderer::loadAll() {
  TemplateFuncs funcs = funcs_;
  if (assetMap_) {
    // Registered after the caller's functions: it wins over one of the same name.
    funcs["asset"] = [map = assetMap_, prefix = assetURLPrefix_](std::string_view arg, const TemplateData*) {
      return AssetURL(*map, prefix, arg);
    };
  }
  auto set = std::make_shared<TemplateSet>(std::move(funcs), TemplateOptions{.raw_only_json = true});
  if (Error err = load("", *set); !err.ok()) return err;
  if (Error err = set->Check(); !err.ok()) return err;
  root_ = std::move(set);
  return {};
}

Error Renderer::load(const std::string& subdir, TemplateSet& set) const {
  const fs::path path = subdir.empty() ? fs::path(dir_) : fs::path(dir_) / subdir;
  auto entries = ReadDirSorted(path.string());
  if (!entries) return entries.error();

  for (const auto& e : *entries) {
    const std::string file = e.path().filename().string();
    const std::string name = subdir.empty() ? file : subdir + "/" + file;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is not descended into and a
    // link cycle cannot make the recursion endless.
    if (e.symlink_status(sec).type() == fs::file_type::directory) {
      if (Error err = load(name, set); !err.ok()) return err;
      continue;
    }
    auto text = ReadFile(e.path().string());
    if (!text) return text.error();
    if (Error err = set.Add(name, std::move(*text)); !err.ok()) return err;
  }
  return {};
}

// A reload holds the lock across its disk reads, so concurrent renders queue here. The returned
// pointer is copied before the lock is released and keeps its set alive when a later reload
// replaces root_.
std::shared_ptr<const TemplateSet> Renderer::current() {
  if (!autoReload_) return root_;
  std::lock_guard lock(reloadMutex_);
  // Reload failures are silent; the last good set keeps serving.
  if (!assetMapFile_.empty()) (void)enableAssetMapping(std::string(assetMapFile_), std::string(assetURLPrefix_));
  (void)loadAll();
  return root_;
}

Error Renderer::Render(std::string& out, std::string_view name, const TemplateData& data) {
  auto set = current();
  Error err = set->Execute(name, data, out);
  if (!err.ok()) VLOG("renderer: {}: {}", name, err);
  return err;
}

Error Renderer::Render(Response& res, std::string_view name, const TemplateData& data) {
  std::string body;
  Error err = Render(body, name, data);
  res.body += body;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  return err;
}

}  // namespace util::web
