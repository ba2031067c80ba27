/*
 * Checks how fixURLs turns the configured external URL into a full URL and a path prefix, and how
 * it refuses values it cannot parse. Tables of inputs drive the first two tests. The log is
 * captured as well, because a refusal must be reported without showing the password, and the
 * derived values are logged only with Debug set.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "util/log.h"
#include "vantreld/core/appcontext.h"

namespace {

using vantreld::ExtURLs;
using vantreld::fixURLs;

struct Case {
  const char* ext;
  const char* full;
  const char* path;
};

TEST(FixURLs, DerivesFullURLAndPrefix) {
  // Both results end in exactly one slash: ".../pg" and ".../pg/" alike give the path "/pg/", and
  // a URL without a path gives "/". The port stays in the full URL but not in the path.
  const Case cases[] = {
      {"", util::kDefaultExtURLFull, "/"},
      {"https://mon.example.com:8443/pg", "https://mon.example.com:8443/pg/", "/pg/"},
      {"https://mon.example.com:8443/pg/", "https://mon.example.com:8443/pg/", "/pg/"},
      {"https://mon.example.com:8443", "https://mon.example.com:8443/", "/"},
      {"https://mon.example.com:8443/", "https://mon.example.com:8443/", "/"},
      // user information, query and fragment are dropped
      {"http://u:secret@h/a/b?x=1#frag", "http://h/a/b/", "/a/b/"},
      {"HTTP://[::1]:8080/x", "http://[::1]:8080/x/", "/x/"},
      // a value without scheme and host is a bare path
      {"mon", "://mon/", "mon/"},
  };
  for (const auto& c : cases) {
    util::Config cfg;
    cfg.ExtURL = c.ext;
    auto r = fixURLs(cfg);
    ASSERT_TRUE(r) << c.ext << ": " << r.error().message();
    EXPECT_EQ(r->Full, c.full) << c.ext;
    EXPECT_EQ(r->Path, c.path) << c.ext;
  }
}

TEST(FixURLs, BadURLIsLoggedWithPasswordMasked) {
  const char* bad[] = {"http://u:hunter2@h:80x/", "http://[::1/", "%zz", ":nothing", "1a:b/c",
                       "http://h/\x01", "http://u:hunter2@h:80x/#f", "http://u:hunter2@h/\x01",
                       "http://u:hunter2@h/#%zz", "http://u:hun?ter2@h/", "http://u:hun#ter2@h/",
                       "http://u:hun%zzter2@h/"};
  for (const char* ext : bad) {
    util::Config cfg;
    cfg.ExtURL = ext;
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      auto r = fixURLs(cfg);
      EXPECT_FALSE(r) << ext;
    }
    EXPECT_NE(out.str().find("bad value for 'exturl' in config file: parse "), std::string::npos)
        << out.str();
    // No piece of a password ("hunter2", "hun?ter2", ...) is shown.
    EXPECT_EQ(out.str().find("hun"), std::string::npos) << out.str();
  }
}

TEST(FixURLs, DebugLogsTheValues) {
  util::Config cfg;
  cfg.ExtURL = "https://h/pg";
  // The same URL is used for both settings, so the flag alone decides whether the line appears.
  for (bool debug : {false, true}) {
    cfg.Debug = debug;
    std::ostringstream out;
    {
      util::log::Capture cap(out);
      ASSERT_TRUE(fixURLs(cfg));
    }
    bool logged =
        out.str().find("using external URL 'https://h/pg/', path prefix '/pg/'") != std::string::npos;
    EXPECT_EQ(logged, debug) << out.str();
  }
}

}  // namespace
