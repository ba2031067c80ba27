/*
 * Holds the process-wide log as spdlog's default logger and changes its destination by replacing
 * that logger whole. Each destination is a new logger over one sink, set up before it becomes the
 * default that write and flush use; install does this for those that share kPattern.
 */
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace util::log {

namespace {
std::once_flag g_init;

void install(std::shared_ptr<spdlog::logger> lg) {
  lg->set_pattern(kPattern);
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(lg));
}
}  // namespace

void init() {
  std::call_once(g_init, [] {
    install(std::make_shared<spdlog::logger>(
        "vantrel", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  });
}

std::string open_file(const std::string& path) {
  // Spends g_init first, so that a later init() cannot put standard error back in place of the
  // file.
  init();
  try {
    // Directories 0755 and the file 0644 (less the umask); a directory that
    // cannot be made shows up as the file's open error.
    std::filesystem::path acc;
    // For /var/log/app/x.log this tries /, /var, /var/log and /var/log/app in turn; mkdir fails on
    // those that exist, which is ignored.
    for (const auto& part : std::filesystem::path(path).parent_path()) {
      acc /= part;
      ::mkdir(acc.c_str(), 0755);
    }
    // Creates the file with the wanted mode and yields the errno text; the sink then opens the
    // path again itself, its false argument meaning append.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fmt::format("open {}: {}", path, std::strerror(errno));
    ::close(fd);
    install(std::make_shared<spdlog::logger>(
        "vantrel", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false)));
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void init_prefixed(std::string_view prefix) {
  auto lg = std::make_shared<spdlog::logger>(std::string(prefix),
                                             std::make_shared<spdlog::sinks::stderr_sink_mt>());
  lg->set_pattern(std::string(prefix) + ": %v");
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(lg));
}

void discard() {
  auto lg = std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
  lg->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(lg));
}

void flush() {
  if (auto lg = spdlog::default_logger()) lg->flush();
}

void write(const char* file, int line, std::string_view msg) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{file, line, ""}, spdlog::level::info, msg);
}

// Nested guards must end in reverse order, as each puts back the logger it found; os must outlive
// the guard.
Capture::Capture(std::ostream& os) : prev_(spdlog::default_logger()) {
  install(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(os, true)));
}

Capture::~Capture() { spdlog::set_default_logger(std::static_pointer_cast<spdlog::logger>(prev_)); }

// The length is fixed so that the result does not tell the secret's length; empty stays empty,
// which shows that none is set.
std::string mask(std::string_view secret) {
  if (secret.empty()) return "";
  return "********";
}

}  // namespace util::log
