#include "util/log.h"

#include <filesystem>
#include <mutex>
#include <ostream>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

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
  init();
  try {
    std::error_code ec;
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    install(std::make_shared<spdlog::logger>(
        "vantrel", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false)));
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

Capture::Capture(std::ostream& os) : prev_(spdlog::default_logger()) {
  install(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(os, true)));
}

Capture::~Capture() { spdlog::set_default_logger(prev_); }

std::string mask(std::string_view secret) {
  if (secret.empty()) return "";
  return "********";
}

}  // namespace util::log
