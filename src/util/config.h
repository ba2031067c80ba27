// The configuration record and its TOML file.
//
// Keys match field names exactly, or else without regard to case; unknown
// keys are ignored; a value of the wrong type fails the whole load. Decoding
// goes over an existing record: fields whose keys are absent keep their values.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/cron/config.h"
#include "util/metrics/config.h"
#include "util/result.h"
#include "util/url.h"

namespace util {

inline constexpr const char* kConfigFile = "etc/vantrel/vantrel.cfg";

// The service's address when the file sets no ExtURL.
inline constexpr const char* kDefaultExtURLFull = "https://vantrel.example.com/";
inline constexpr const char* kDefaultExtURLPath = "/";

inline constexpr int64_t kDefaultReportTransactions = 8;

struct SMTPConfig {
  std::string Server;  // host:port
  std::string From;
  std::string Username;
  std::string Password;
  bool operator==(const SMTPConfig&) const = default;
};

struct MailChimpConfig {
  std::string APIKey;  // empty: mailing-list client off
  std::string ListID;
  bool operator==(const MailChimpConfig&) const = default;
};

struct Config {
  std::string Listen;
  std::string DSN;
  bool Debug = false;
  SMTPConfig SMTP;
  metrics::InfluxDBConfig InfluxDB;
  cron::Config CronJob;
  MailChimpConfig MailChimp;
  std::string ExtURL;
  bool AccessLog = false;
  std::string Origin;
  bool SupportChat = false;
  std::string MondayMailTestTo;  // empty: the test run has no recipient
  // Reports stored at once; more wait in order. About the database's cores:
  // more concurrent writers only contend for its pages and WAL.
  int64_t ReportTransactions = kDefaultReportTransactions;
  bool operator==(const Config&) const = default;
};

// Decodes TOML text over cfg. source names the text in error messages. On
// failure cfg is left exactly as it was.
Error DecodeConfig(std::string_view text, Config& cfg, std::string_view source = "config");

// Reads the file at path and decodes it over cfg; on failure cfg is unchanged.
Error LoadConfigInto(const std::string& path, Config& cfg);

// Reads the file at path over a copy of base and returns the copy; base is
// never touched (a reload can check a file before it replaces anything).
Result<Config> LoadConfigFile(const std::string& path, const Config& base = {});

// A connection string with its password replaced by a mask (keyword/value and
// URI forms).
std::string MaskDSN(std::string_view dsn);

}  // namespace util

// Text forms for logs, each field named before its value; secrets masked.
template <>
struct fmt::formatter<util::SMTPConfig> : fmt::formatter<std::string_view> {
  auto format(const util::SMTPConfig& c, format_context& ctx) const -> format_context::iterator;
};
template <>
struct fmt::formatter<util::MailChimpConfig> : fmt::formatter<std::string_view> {
  auto format(const util::MailChimpConfig& c, format_context& ctx) const -> format_context::iterator;
};
template <>
struct fmt::formatter<util::metrics::InfluxDBConfig> : fmt::formatter<std::string_view> {
  auto format(const util::metrics::InfluxDBConfig& c, format_context& ctx) const
      -> format_context::iterator;
};
template <>
struct fmt::formatter<util::Config> : fmt::formatter<std::string_view> {
  auto format(const util::Config& c, format_context& ctx) const -> format_context::iterator;
};
