// The process-wide logger. Lines carry date, time with microseconds, source
// file and line, then the message.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace util::log {

inline constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %s:%# %v";

// Installs the pattern on the default logger (standard error). Idempotent.
void init();

// Sends the log to a file (appending, directories made); on failure the log
// stays on standard error and the reason is returned (empty on success).
std::string open_file(const std::string& path);

// Sends the log to a stream, for tests; the previous logger comes back when
// the returned guard is destroyed.
class Capture {
 public:
  explicit Capture(std::ostream& os);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  std::shared_ptr<spdlog::logger> prev_;
};

// The stand-in written for a secret value; it shows none of its characters.
std::string mask(std::string_view secret);

}  // namespace util::log

#define VLOG(...) \
  SPDLOG_LOGGER_CALL(::spdlog::default_logger_raw(), ::spdlog::level::info, __VA_ARGS__)
