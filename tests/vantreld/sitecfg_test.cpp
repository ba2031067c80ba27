/*
 * Checks that makeSiteSecret returns 16 bytes that differ between calls, and that a read error or
 * a short read from a substituted random source gives an error and a log line, not a weaker
 * secret.
 */
#include "vantreld/core/sitecfg.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "util/log.h"

namespace {

using vantreld::makeSiteSecret;

TEST(SiteSecret, SixteenSecureBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto s = makeSiteSecret();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->size(), 16u);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(SiteSecret, FailedOrShortReadsFail) {
  struct Case {
    ssize_t result;
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {-1, "crypto random read failed: ", nullptr},
      {15, "failed to read sufficient crypto rand bytes", "insufficient crypto random data"},
      {0, "failed to read sufficient crypto rand bytes", "insufficient crypto random data"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // Starts out as a success, so the check for failure below cannot pass unless the call assigned
    // an error.
    util::Result<std::string> r = std::string();
    {
      util::log::Capture cap(out);
      r = makeSiteSecret([&](unsigned char* buf, size_t n) -> ssize_t {
        // The whole buffer is filled even when 15 or 0 is returned, so only the reported count can
        // cause the refusal.
        std::memset(buf, 7, n);
        if (c.result < 0) errno = EIO;
        return c.result;
      });
    }
    ASSERT_FALSE(r);
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
