/*
 * Carries a command from parsed flags to printed output. A listing, for instance, starts in the
 * closure made by wrap, calls adminInit to fill the shared context, reads through view, prints
 * through tableWriter and ends with adminFini. The context is one process-wide object, so view
 * needs an adminInit before it and no adminFini in between. Failures of set-up and of date
 * formatting end the process directly, while errors returned by a command reach the same exit
 * through wrap.
 */
#include "vantrel-admin/util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/dal.h"

namespace admin {

// Created on first use and kept until the process ends, so the references the parser holds to its
// fields stay valid.
Context& ctx() {
  static Context c;
  return c;
}

void initLog() { util::log::init_prefixed("vantrel-admin"); }

void fatalLine(const std::string& line) {
  VLOG("{}", line);
  // _Exit runs no destructors and flushes no streams, so output already printed would be lost
  // without this.
  std::fflush(stdout);
  std::_Exit(1);
}

// Can run more than once in a process: eventlog tail calls it for every cycle, paired with
// adminFini.
void adminInit() {
  namespace fs = std::filesystem;
  Context& c = ctx();
  std::error_code ec;
  std::string path;
  if (fs::exists(kSystemConfigFile, ec))
    path = kSystemConfigFile;
  else if (fs::exists(util::kConfigFile, ec))
    path = util::kConfigFile;
  else
    fatal("config file /{} not found", util::kConfigFile);

  // Starts from a fresh record so that values of an earlier cycle do not linger.
  c.cfg = util::Config{};
  if (util::Error err = util::LoadConfigInto(path, c.cfg); !err.ok())
    fatal("failed to load config file {}: {}", path, err.message());

  // Opening a pool makes no connection; the checks below do.
  if (util::Error err = db::checkDSN(c.cfg.DSN); !err.ok())
    fatal("sql.Open failed: dsn={}: {}", util::MaskDSN(c.cfg.DSN), err.message());
  c.pool = db::Pool::Create(c.cfg.DSN, db::PoolOptions{.max_idle = 2});
  // Three attempts with five seconds after each of the first two, so an unreachable database is
  // fatal after about ten seconds of waiting plus the attempts themselves.
  for (int attempt = 1;; attempt++) {
    auto conn = c.pool->Acquire();
    if (conn) {
      if (attempt > 1) VLOG("connected");
      break;
    }
    if (attempt == 3)
      fatal("sql.Ping failed: dsn={}: {}", util::MaskDSN(c.cfg.DSN), conn.error().message());
    VLOG("sql.Ping failed, waiting a bit and retrying: {}", conn.error().message());
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  c.dsn = c.cfg.DSN;

  c.dql = std::make_unique<AdminDQL>(c.pool);
  if (util::Error err = c.dql->Init(); !err.ok()) {
    c.pool->Close();
    fatal("failed to init queries: {}", err.message());
  }
}

void adminFini() {
  Context& c = ctx();
  // The statements live on the pool, so they are released before it closes. The null checks allow
  // a second call.
  if (c.dql) c.dql->Fini();
  c.dql.reset();
  if (c.pool) c.pool->Close();
  c.pool.reset();
}

util::Error view(const std::function<util::Error(db::Tx&)>& fn) {
  return db::RunInTx(*ctx().pool, false, fn, "admin view");
}

std::function<void()> wrap(std::function<util::Error()> command) {
  return [command = std::move(command)] {
    if (util::Error err = command(); !err.ok()) fatalLine(err.message());
  };
}

namespace {

// Whether name is a zone of the time-zone database (a TZif file below its
// directory; names that climb out of it are refused).
bool zoneExists(const std::string& name) {
  // Any ".." is refused, even inside a longer name.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  const char* dir = std::getenv("TZDIR");
  std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  // A directory such as "America" or a file shorter than four bytes fails the read and is no zone.
  return in.read(magic, 4) && std::string_view(magic, 4) == "TZif";
}

std::string format(std::chrono::system_clock::time_point t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down explicitly, so a fractional time before 1970 falls in the earlier second.
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char zone[64] = {};
  std::strftime(zone, sizeof zone, "%Z", &tm);
  return fmt::format("{:04d}-{}-{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900,
                     kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

}  // namespace

// The tool formats dates on its main thread only, so the process's zone
// setting serves as the kept zone.
util::Result<std::string> fmtDateTimeIn(std::chrono::system_clock::time_point t,
                                        const std::string& zone) {
  // The zone last applied is remembered, so a table full of dates checks the zone file once. A
  // failed check returns before this is updated, and the bad name is checked again next time.
  static std::string loaded;
  static bool isLoaded = false;
  if (!isLoaded || loaded != zone) {
    if (!zone.empty()) {
      if (!zoneExists(zone)) return util::errorf("unknown time zone {}", zone);
      setenv("TZ", zone.c_str(), 1);
    }
    // localtime_r is not required to look at TZ itself, so the change is applied here.
    tzset();
    loaded = zone;
    isLoaded = true;
  }
  return format(t);
}

std::string fmtDateTime(std::chrono::system_clock::time_point t) {
  auto s = fmtDateTimeIn(t, ctx().tz);
  if (!s) fatalLine(s.error().message());
  return *s;
}

size_t tableWriter::cols() const {
  size_t n = 0;
  // Rows may differ in length; the longest one decides.
  for (const auto& row : data) n = std::max(n, row.size());
  return n;
}

// Cells are right-aligned to the widest entry of their column. A header "ID" over a value "7"
// gives width 2, the rule "+----+" and the row "|  7 |". A table without cells prints nothing.
void tableWriter::write(std::ostream& out, const std::string& prefix) const {
  size_t n = cols();
  if (n == 0) return;
  std::vector<size_t> width(n, 0);
  for (const auto& row : data)
    for (size_t i = 0; i < row.size(); i++) width[i] = std::max(width[i], row[i].size());
  std::string rule = prefix + "+";
  for (size_t w : width) rule += std::string(w + 2, '-') + "+";
  rule += "\n";
  out << rule;
  for (size_t r = 0; r < data.size(); r++) {
    // The second rule separates the header, row 0, from the data.
    if (r == 1) out << rule;
    out << prefix << "|";
    for (size_t i = 0; i < data[r].size(); i++) {
      const std::string& s = data[r][i];
      out << ' ' << std::string(width[i] - s.size(), ' ') << s << " |";
    }
    out << "\n";
  }
  out << rule;
}

}  // namespace admin
