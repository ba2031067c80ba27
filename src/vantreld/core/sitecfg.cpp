/*
 * Loads the site configuration at start-up and adds a random site secret when the database has
 * none, passing read and storage errors to the caller.
 */
#include "vantreld/core/sitecfg.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "db/maindb.h"
#include "util/log.h"

namespace vantreld {

ssize_t secureRandom(unsigned char* buf, size_t n) {
  ssize_t got;
  // An interrupted call is repeated; any other failure or a short count goes to the caller as it
  // is.
  do {
    got = ::getrandom(buf, n, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

util::Result<std::string> makeSiteSecret(const RandomReader& read) {
  unsigned char buf[kSiteSecretSize];
  ssize_t n = read(buf, sizeof(buf));
  if (n < 0) {
    auto e = util::Error(std::strerror(errno));
    VLOG("crypto random read failed: {}", e);
    return e;
  }
  if (static_cast<size_t>(n) < sizeof(buf)) {
    VLOG("failed to read sufficient crypto rand bytes");
    return util::Error("insufficient crypto random data");
  }
  return std::string(reinterpret_cast<const char*>(buf), sizeof(buf));
}

util::Error siteConfigPrep(db::MainDB& db, db::SiteConfig& out, const RandomReader& read) {
  auto all = db.SiteConfigGetAll();
  if (!all) return all.error();
  out = std::move(*all);
  if (out.contains(kSiteSecretKey)) return {};
  auto secret = makeSiteSecret(read);
  if (!secret) return secret.error();
  // Stored before it is put into out, so out never holds a new secret that the database did not
  // accept.
  if (auto e = db.SiteConfigSet(kSiteSecretKey, *secret); !e.ok()) return e;
  VLOG("wrote site configuration key [{}]", kSiteSecretKey);
  out[kSiteSecretKey] = std::move(*secret);
  return {};
}

}  // namespace vantreld
