// The operators' tool: the values one run shares, the set-up of the database
// commands, the read-only transaction helper, the fatal exit, the table
// writer and the date format. Everything here runs on the main thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pool.h"
#include "util/config.h"
#include "util/log.h"
#include "util/notify.h"
#include "util/result.h"
#include "vantrel-admin/admindql.h"

namespace admin {

inline constexpr const char* kSystemConfigFile = "/etc/vantrel/vantrel.cfg";

// What the commands of one run share: the configuration record, the pool,
// the statement layer, the connection string read from the configuration
// and the parsed flags and arguments.
struct Context {
  util::Config cfg;
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<AdminDQL> dql;
  std::string dsn;

  std::string tz;       // --tz
  uint64_t limit = 50;  // quick list --limit
  std::string to, cc;   // email test
  std::string slack;    // eventlog tail
  std::string initdbDSN;

  std::shared_ptr<util::SlackNotifier> slackNotifier;
};
Context& ctx();

// Lines on standard error beginning "vantrel-admin: ", no date or time.
void initLog();

// Logs the line and ends the process with status 1 at once.
[[noreturn]] void fatalLine(const std::string& line);
template <typename... A>
[[noreturn]] void fatal(fmt::format_string<A...> f, A&&... a) {
  fatalLine(fmt::format(f, std::forward<A>(a)...));
}

// Reads the configuration file, opens and checks the database and prepares
// the statements; ends the process on any failure.
void adminInit();
// Undoes adminInit.
void adminFini();

// Runs fn in a read-only transaction that is always rolled back.
util::Error view(const std::function<util::Error(db::Tx&)>& fn);

// The parser action of a command: an error is logged and ends the tool
// with status 1.
std::function<void()> wrap(std::function<util::Error()> command);

// "2019-Mar-05 14:03:09 UTC" in the --tz zone (local time when empty). A
// zone that cannot be loaded is fatal.
std::string fmtDateTime(std::chrono::system_clock::time_point t);
// The same in the named zone; an unknown zone is an error.
util::Result<std::string> fmtDateTimeIn(std::chrono::system_clock::time_point t,
                                        const std::string& zone);

// A plain-text table with borders; the first row added is the header.
class tableWriter {
 public:
  template <typename... V>
  void add(const V&... values) {
    data.push_back({cell(values)...});
  }
  size_t cols() const;
  void write(std::ostream& out, const std::string& prefix) const;

  std::vector<std::vector<std::string>> data;

 private:
  static std::string cell(const std::string& s) { return s; }
  static std::string cell(const char* s) { return s; }
  template <typename T>
  static std::string cell(const T& v) {
    return fmt::format("{}", v);
  }
};

}  // namespace admin
