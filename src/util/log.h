// The process-wide logger. Lines carry date, time with microseconds, source
// file and line, then the message. Safe from any thread; the logging library
// stays behind log.cpp.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace util::log {

inline constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %s:%# %v";

// Installs the pattern on the default logger (standard error). Idempotent.
void init();

// Sends the log to a file (appending, directories made); on failure the log
// stays on standard error and the reason is returned (empty on success).
std::string open_file(const std::string& path);

// Lines to standard error as "prefix: message" (the command-line tool).
void init_prefixed(std::string_view prefix);

// Formats lines as usual and drops them (fuzz targets).
void discard();

// Writes out what the logger holds.
void flush();

// One line from file:line; VLOG formats the message.
void write(const char* file, int line, std::string_view msg);

// Sends the log to a stream, for tests; the previous logger comes back when
// the returned guard is destroyed.
class Capture {
 public:
  explicit Capture(std::ostream& os);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  std::shared_ptr<void> prev_;  // the logger to put back
};

// The stand-in written for a secret value; it shows none of its characters.
std::string mask(std::string_view secret);

}  // namespace util::log

#define VLOG(...) ::util::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
