// A thin layer over libpq: parameters, result rows, one connection with
// prepared statements, pipelines and notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/result.h"

struct pg_conn;
struct pg_result;

namespace db {

using TimePoint = std::chrono::system_clock::time_point;

// Raw bytes (bytea).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// The client's no-rows error: a single-row query that found nothing.
extern const util::ErrorKind ErrNoRows;
// A statement of a pipeline that was not run because an earlier one failed.
extern const util::ErrorKind ErrPipelineAborted;
// Work asked of a pool that was closed.
extern const util::ErrorKind ErrPoolClosed;
// No connection came free within the pool's wait time-out.
extern const util::ErrorKind ErrPoolTimeout;

// Formats a point in time the way the server reads a timestamp with zone.
std::string FormatTime(TimePoint t);
// Whole seconds since the Unix epoch, rounded down.
int64_t UnixSeconds(TimePoint t);
// Reads the server's text of a timestamp (with or without zone; without a
// zone the value counts as UTC).
util::Result<TimePoint> ParseTime(std::string_view s);

// One statement parameter: NULL or its text form (bytes go in binary form).
class Param {
 public:
  Param() = default;  // NULL
  Param(std::nullopt_t) {}  // NOLINT
  Param(int v) : text_(std::to_string(v)) {}  // NOLINT
  Param(long v) : text_(std::to_string(v)) {}  // NOLINT
  Param(long long v) : text_(std::to_string(v)) {}  // NOLINT
  Param(unsigned v) : text_(std::to_string(v)) {}  // NOLINT
  Param(unsigned long v) : text_(std::to_string(v)) {}  // NOLINT
  Param(unsigned long long v) : text_(std::to_string(v)) {}  // NOLINT
  Param(double v);  // NOLINT
  Param(bool v) : text_(v ? "true" : "false") {}  // NOLINT
  Param(std::string v) : text_(std::move(v)) {}  // NOLINT
  Param(std::string_view v) : text_(std::string(v)) {}  // NOLINT
  Param(const char* v) : text_(std::string(v)) {}  // NOLINT
  Param(Bytes v) : text_(std::move(v.data)), binary_(true) {}  // NOLINT
  Param(TimePoint t) : text_(FormatTime(t)) {}  // NOLINT
  template <typename T>
  Param(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Param(*v);
  }

  bool null() const { return !text_; }
  bool binary() const { return binary_; }
  const std::string& text() const { return *text_; }
  // The value as a log line shows it.
  std::string display() const;

 private:
  std::optional<std::string> text_;
  bool binary_ = false;
};

using Params = std::vector<Param>;

// The result of one statement: its rows (text form) and its command tag.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);  // takes ownership

  int size() const;
  int columns() const;
  bool null(int row, int col) const;
  std::string_view text(int row, int col) const;
  // Rows touched by an INSERT, UPDATE, DELETE (or rows of a SELECT); error
  // when the command reports no count.
  util::Result<int64_t> affected() const;

  // Reads row `row` into the given holders; an error names the column.
  template <typename... T>
  util::Error scan(int row, T&... out) const {
    if (columns() != static_cast<int>(sizeof...(T)))
      return util::errorf("expected {} destination arguments in scan, got {}", columns(),
                          sizeof...(T));
    util::Error err;
    int col = 0;
    auto one = [&](auto& o) {
      if (err.ok()) err = scanOne(row, col++, o);
    };
    (one(out), ...);
    return err;
  }
  template <typename... T>
  util::Result<std::tuple<T...>> row(int r) const {
    std::tuple<T...> t;
    util::Error err = std::apply([&](auto&... v) { return scan(r, v...); }, t);
    if (!err.ok()) return err;
    return t;
  }

 private:
  util::Error scanOne(int row, int col, std::string& out) const;
  util::Error scanOne(int row, int col, int64_t& out) const;
  util::Error scanOne(int row, int col, int& out) const;
  util::Error scanOne(int row, int col, double& out) const;
  util::Error scanOne(int row, int col, bool& out) const;
  util::Error scanOne(int row, int col, Bytes& out) const;
  util::Error scanOne(int row, int col, TimePoint& out) const;
  template <typename T>
  util::Error scanOne(int row, int col, std::optional<T>& out) const {
    if (null(row, col)) {
      out.reset();
      return {};
    }
    T v{};
    util::Error err = scanOne(row, col, v);
    if (err.ok()) out = std::move(v);
    return err;
  }

  std::shared_ptr<pg_result> res_;
};

// A queued statement of a pipeline: a prepared statement's name (or, with
// `text`, a statement's text) and its parameters. With `sync`, a sync point
// follows it: a failure before it aborts only the statements up to it.
struct BatchItem {
  std::string stmt;
  Params params;
  bool text = false;
  bool sync = false;
};

// What one statement of a pipeline gave.
struct BatchResult {
  util::Error err;       // with the SQLSTATE in code(); ErrPipelineAborted after a failure
  Rows rows;             // rows of a query (none for a command without rows)
  int64_t affected = 0;  // rows touched (0 when the command reports none)
};

struct Notification {
  std::string channel;
  std::string payload;
  int pid = 0;
};

// One connection. Not for use by two threads at once.
class Conn {
 public:
  // Opens a connection; connect_timeout_s applies unless the string names
  // its own connect_timeout.
  static util::Result<std::unique_ptr<Conn>> Open(const std::string& dsn, int connect_timeout_s = 10);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a text of one or more statements as one simple query.
  util::Error Exec(std::string_view sql);
  // Runs one statement with parameters (not prepared).
  util::Result<Rows> Query(const std::string& sql, const Params& params = {});
  // Runs a prepared statement.
  util::Result<Rows> ExecPrepared(const std::string& name, const Params& params);
  // Prepares every (name, sql) pair in one round trip; on failure *failed
  // is the index of the first one that failed.
  util::Error PrepareAll(const std::vector<std::pair<std::string, std::string>>& stmts,
                         size_t* failed = nullptr);
  // Number of parameters of a prepared statement.
  util::Result<int> PreparedParams(const std::string& name);

  // Sends every item in one pipeline and reads each result in order. The
  // error is for the connection as a whole; statement failures are in the
  // results (after a failure the rest up to the next sync point are
  // ErrPipelineAborted). A transaction that a failure left open stays open.
  util::Result<std::vector<BatchResult>> Pipeline(const std::vector<BatchItem>& items);
  // Runs a COPY ... FROM STDIN statement with `data` in COPY's text format
  // and gives the number of rows copied. A failed COPY leaves the
  // transaction aborted.
  util::Result<int64_t> CopyIn(const std::string& sql, std::string_view data);

  util::Error Listen(const std::string& channel);
  // Waits up to `timeout` for a notification; none when the time ran out.
  util::Result<std::optional<Notification>> WaitNotification(std::chrono::milliseconds timeout);

  // False once the connection is lost.
  bool ok() const;
  // True when the connection is open and outside any transaction.
  bool idle() const;
  // Reads what the server sent meanwhile (without waiting); false when the
  // connection turned out to be lost.
  bool Probe();
  int BackendPID() const;
  pg_conn* raw() { return c_; }

  // Which set of statements this connection has prepared (see Pool).
  uint64_t prepared_gen = 0;
  bool has_prepared = false;

 private:
  explicit Conn(pg_conn* c) : c_(c) {}
  util::Error resultError(pg_result* r) const;
  util::Error connError() const;
  pg_conn* c_;
};

// The error of a failed result or connection: the severity and primary
// message with the SQLSTATE ("ERROR: ... (SQLSTATE 23505)"), never DETAIL,
// HINT or CONTEXT; the SQLSTATE is also in code().
util::Error ResultError(pg_result* r, pg_conn* c);

}  // namespace db
