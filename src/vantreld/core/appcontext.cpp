/*
 * Loads the config file over the live record and derives the external URL values from a copy of
 * it. Both load functions go through LoadFrom and differ in what they log.
 */
#include "vantreld/core/appcontext.h"

#include "util/log.h"
#include "util/url.h"

namespace vantreld {

util::Error LiveConfig::LoadFrom(const std::string& path) {
  // Held from the copy to the swap, while mu_ is taken only inside Get and Set, so readers do not
  // wait for the file.
  std::lock_guard w(write_mu_);
  auto next = util::LoadConfigFile(path, Get());
  if (!next) return next.error();
  Set(std::move(*next));
  return {};
}

util::Error configLoad(LiveConfig& live, const std::string& path) {
  auto e = live.LoadFrom(path);
  if (!e.ok()) VLOG("failed to load config file {}: {}", path, e);
  return e;
}

util::Error configReload(LiveConfig& live, const std::string& path) {
  auto e = live.LoadFrom(path);
  if (!e.ok()) {
    VLOG("error in config file, not reloading: {}", e);
    return e;
  }
  VLOG("config file reloaded");
  return {};
}

util::Result<ExtURLs> fixURLs(const util::Config& cfg) {
  ExtURLs out;
  if (cfg.ExtURL.empty()) return out;
  auto u = util::ParseURL(cfg.ExtURL);
  if (!u) {
    VLOG("bad value for 'exturl' in config file: {}", u.error());
    return u.error();
  }
  // One trailing slash is dropped and one added: "/mon" and "/mon/" both give "/mon/", an empty
  // path gives "/".
  std::string_view path = u->Path;
  if (path.ends_with('/')) path.remove_suffix(1);
  out.Path = std::string(path) + "/";
  out.Full = u->Scheme + "://" + u->Host + out.Path;
  if (cfg.Debug) VLOG("using external URL '{}', path prefix '{}'", out.Full, out.Path);
  return out;
}

}  // namespace vantreld
