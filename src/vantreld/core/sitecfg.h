// The site configuration: read at start-up, with the site secret (entry 1)
// made once per database.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"
#include "vantreld/core/appcontext.h"

namespace db {
class MainDB;
}

namespace vantreld {

// Fills buf with up to n bytes from a secure random source; the count read,
// or -1 with errno set.
using RandomReader = std::function<ssize_t(unsigned char* buf, size_t n)>;
ssize_t secureRandom(unsigned char* buf, size_t n);

inline constexpr size_t kSiteSecretSize = 16;

// kSiteSecretSize bytes from read; a failed or short read is logged and fails.
util::Result<std::string> makeSiteSecret(const RandomReader& read = secureRandom);

// Reads every entry into out and, when entry 1 is missing, makes and stores
// the site secret.
util::Error siteConfigPrep(db::MainDB& db, db::SiteConfig& out, const RandomReader& read = secureRandom);

}  // namespace vantreld
