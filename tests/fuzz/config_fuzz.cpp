// The configuration file: TOML decoding over a live record, the log forms of
// the record (secrets masked) and the external URL derived from it. A file
// that does not load must leave the record exactly as it was.
#include <fmt/format.h>

#include "common.h"
#include "util/config.h"
#include "util/url.h"
#include "vantreld/core/appcontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::Config base;
  base.Listen = "127.0.0.1:8080";
  base.DSN = "host=/tmp password=secret dbname=vantrel";
  base.SMTP.Password = "pw";
  base.ExtURL = "https://u:p@example.com:8443/pg/";
  util::Config cfg = base;
  std::string text = fuzz::text(data, size);
  if (auto err = util::DecodeConfig(text, cfg, "fuzz.cfg")) {
    if (!(cfg == base)) fuzz::fail("a failed load changed the record", err.message());
    (void)fmt::format("{}", err);
    return 0;
  }
  (void)fmt::format("{}", cfg);
  (void)util::MaskDSN(cfg.DSN);
  (void)util::MaskURL(cfg.ExtURL);
  (void)util::ParseURL(cfg.ExtURL);
  (void)vantreld::fixURLs(cfg);
  // Loading the same text over its own result changes nothing.
  util::Config again = cfg;
  if (auto err = util::DecodeConfig(text, again, "fuzz.cfg")) fuzz::fail("second load failed", err.message());
  if (!(again == cfg)) fuzz::fail("second load changed the record");
  return 0;
}
