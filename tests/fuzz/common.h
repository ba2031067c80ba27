// Shared set-up of the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "util/log.h"
#include "util/web/http.h"

namespace fuzz {

// Log lines are still formatted, as in the daemon, and then dropped.
inline void quietLog() { util::log::discard(); }

inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A broken property: report it and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", int(what.size()), what.data());
  if (!a.empty()) std::fprintf(stderr, "  first:  %.*s\n", int(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  second: %.*s\n", int(b.size()), b.data());
  std::abort();
}

// A POST of body to path, as it arrives from a loopback client.
inline util::web::Request post(const std::string& path, std::string body) {
  util::web::Request r;
  r.method = "POST";
  r.path = r.target = path;
  r.remote_addr = "127.0.0.1:40000";
  r.body = std::move(body);
  return r;
}

}  // namespace fuzz

// Every target runs with the quiet log (each target is one source file).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}
