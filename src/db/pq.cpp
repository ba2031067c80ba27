/*
 * Wraps libpq: opens connections, sends statements and parameters, and turns text results into C++
 * values and failures into error values. Conn's methods send the work and hand back Rows, which
 * hold a result and read its cells through scanOne. ResultError prefers the server's structured
 * fields to the plain message. PrepareAll and Pipeline share sendPipeline and readPipeline, which
 * must agree on where the syncs lie. A connection takes new work only after the results of the
 * last have been read to the end, so the reading loops go on after a statement's error.
 */
#include "db/pq.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "util/log.h"

namespace db {

const util::ErrorKind ErrNoRows{"no rows in result set"};
const util::ErrorKind ErrPipelineAborted{"statement not run: an earlier statement of the pipeline failed"};
const util::ErrorKind ErrPoolClosed{"storage is closed"};
const util::ErrorKind ErrPoolTimeout{"no database connection free"};

// ---- times ---------------------------------------------------------------

int64_t UnixSeconds(TimePoint t) {
  // Rounds down, also before 1970: half a second before the epoch gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  auto us = time_point_cast<microseconds>(t);
  // Rounding down keeps the time of day from going negative before 1970, so one second before the
  // epoch prints as 1969-12-31 23:59:59+00.
  auto days = floor<std::chrono::days>(us);
  year_month_day ymd{days};
  hh_mm_ss<microseconds> hms{us - days};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // A whole second gets no fraction; 1.5 seconds after the epoch ends in 01.500000+00.
  if (hms.subseconds().count() != 0) out += fmt::format(".{:06}", hms.subseconds().count());
  return out + "+00";
}

// Reads a date and time in ISO style, then an optional fraction and offset. Without an offset the
// time is taken as UTC. Values outside that form, such as infinity or a date with BC after it, are
// errors.
util::Result<TimePoint> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return util::errorf("cannot read time {:?}", s); };
  // Reads a number that fills exactly len characters; the pointer test turns down a field such as
  // "1x".
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return bad();
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, se))
    return bad();
  size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the sixth are read but dropped, and short fractions are padded below: .5
      // becomes 500000 and .1234567 becomes 123456.
      if (digits < 6) micros = micros * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return bad();
    for (; digits < 6; digits++) micros *= 10;
  }
  int64_t offset = 0;
  if (i < s.size()) {
    char sign = s[i];
    if (sign != '+' && sign != '-') return bad();
    i++;
    int oh = 0, om = 0, os = 0;
    if (!num(i, 2, oh)) return bad();
    i += 2;
    if (i < s.size() && s[i] == ':') {
      if (!num(i + 1, 2, om)) return bad();
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!num(i + 1, 2, os)) return bad();
        i += 3;
      }
    }
    if (i != s.size()) return bad();
    // Seconds east of UTC, subtracted below: 12:00:00+02 is 10:00:00 UTC. The sign applies to the
    // whole offset, so -03:30 gives -12600.
    offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Turns down dates that don't exist, such as 30 February.
  if (!ymd.ok()) return bad();
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + microseconds{micros} - seconds{offset};
  return time_point_cast<TimePoint::duration>(tp);
}

// ---- parameters ----------------------------------------------------------

Param::Param(double v) {
  // fmt would write nan and inf; these are the spellings that scanOne reads. For other values fmt
  // picks the shortest text that reads back as the same double, so nothing is lost.
  if (std::isnan(v))
    text_ = "NaN";
  else if (std::isinf(v))
    text_ = v > 0 ? "Infinity" : "-Infinity";
  else
    text_ = fmt::format("{}", v);
}

std::string Param::display() const {
  if (!text_) return "NULL";
  if (binary_) return fmt::format("[{} bytes]", text_->size());
  return *text_;
}

// ---- rows ----------------------------------------------------------------

Rows::Rows(pg_result* r) : res_(r, PQclear) {}

// A Rows without a result counts as empty; the cell readers below need a result, and a row and
// column within these bounds.
int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }
bool Rows::null(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
// The view points into the result and is valid only while that lives. NULL also reads as empty
// text, which is why scanOne asks null first.
std::string_view Rows::text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

util::Result<int64_t> Rows::affected() const {
  const char* t = res_ ? PQcmdTuples(res_.get()) : "";
  int64_t n = 0;
  auto r = std::from_chars(t, t + std::strlen(t), n);
  // libpq gives an empty text for commands without a count, which becomes an error here rather
  // than 0.
  if (t[0] == 0 || r.ec != std::errc()) return util::Error("no rows affected count for this command");
  return n;
}

namespace {
util::Error nullErr(const char* type, int col) {
  return util::errorf("can't scan NULL into {} (column {})", type, col);
}
template <typename T>
util::Error parseInt(std::string_view t, T& out, int col) {
  // The whole text must be used up, so "12ab" fails, and a number too large for T is an error
  // instead of being cut down.
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return util::errorf("can't scan {:?} into an integer (column {})", t, col);
  return {};
}
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

util::Error Rows::scanOne(int row, int col, std::string& out) const {
  if (null(row, col)) return nullErr("text", col);
  out.assign(text(row, col));
  return {};
}
util::Error Rows::scanOne(int row, int col, int64_t& out) const {
  if (null(row, col)) return nullErr("int64", col);
  return parseInt(text(row, col), out, col);
}
util::Error Rows::scanOne(int row, int col, int& out) const {
  if (null(row, col)) return nullErr("int", col);
  return parseInt(text(row, col), out, col);
}
util::Error Rows::scanOne(int row, int col, double& out) const {
  if (null(row, col)) return nullErr("float64", col);
  std::string t(text(row, col));
  if (t == "NaN") {
    out = NAN;
    return {};
  }
  if (t == "Infinity" || t == "-Infinity") {
    out = t[0] == '-' ? -INFINITY : INFINITY;
    return {};
  }
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it can't use, so anything left over means the text wasn't
  // a number.
  if (t.empty() || *end != 0) return util::errorf("can't scan {:?} into a float (column {})", t, col);
  return {};
}
util::Error Rows::scanOne(int row, int col, bool& out) const {
  if (null(row, col)) return nullErr("bool", col);
  auto t = text(row, col);
  if (t == "t") {
    out = true;
  } else if (t == "f") {
    out = false;
  } else {
    return util::errorf("can't scan {:?} into a bool (column {})", t, col);
  }
  return {};
}
util::Error Rows::scanOne(int row, int col, Bytes& out) const {
  if (null(row, col)) return nullErr("bytes", col);
  auto t = text(row, col);
  // The hex form is \x and two digits per byte, so its length is even: \x4a6b has 6 characters and
  // gives 2 bytes, the first 4 * 16 + 10 = 74. After a bad digit, out keeps the bytes read so far.
  if (!t.starts_with("\\x") || t.size() % 2 != 0) return util::errorf("can't scan bytes (column {})", col);
  out.data.clear();
  out.data.reserve(t.size() / 2 - 1);
  for (size_t i = 2; i < t.size(); i += 2) {
    int hi = hexval(t[i]), lo = hexval(t[i + 1]);
    if (hi < 0 || lo < 0) return util::errorf("can't scan bytes (column {})", col);
    out.data.push_back(static_cast<char>(hi * 16 + lo));
  }
  return {};
}
util::Error Rows::scanOne(int row, int col, TimePoint& out) const {
  if (null(row, col)) return nullErr("time", col);
  auto r = ParseTime(text(row, col));
  if (!r) return r.error();
  out = *r;
  return {};
}

// ---- errors --------------------------------------------------------------

namespace {
// The connection's error text without DETAIL, HINT, CONTEXT and similar
// lines, on one line.
std::string cleanMessage(const char* msg) {
  // libpq's text can span lines: "FATAL: a", "DETAIL: b" and "c" on three lines become "FATAL: a
  // c". Null or empty text gets a fixed message, so the error is not blank.
  std::string out;
  std::string_view s = msg ? msg : "";
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    bool skip = false;
    for (const char* p : {"DETAIL:", "HINT:", "CONTEXT:", "QUERY:", "LOCATION:", "STATEMENT:"})
      if (line.starts_with(p)) skip = true;
    if (skip) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out.empty() ? "unknown database error" : out;
}
}  // namespace

// Works in three steps: the server's fields if the result has an SQLSTATE, else the result's
// message, else the connection's, which also covers a null result. Call it before PQclear, as the
// fields point into the result. A missing table reads ERROR: relation "t" does not exist (SQLSTATE
// 42P01).
util::Error ResultError(pg_result* r, pg_conn* c) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state) {
    // The nonlocalized severity stays ERROR or FATAL whatever language the server writes its
    // messages in.
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!sev) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    return util::Error(fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", primary ? primary : "",
                                   state))
        .with_code(state);
  }
  if (r && PQresultErrorMessage(r)[0] != 0) return util::Error(cleanMessage(PQresultErrorMessage(r)));
  return util::Error(cleanMessage(c ? PQerrorMessage(c) : nullptr));
}

// ---- connection ----------------------------------------------------------

util::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& dsn, int connect_timeout_s) {
  // Keywords before "dbname" are defaults that the connection string overrides.
  // Keepalives find a silent server while we wait for an answer; the TCP user
  // time-out (ms) ends a connection whose sent data stays unacknowledged (a
  // vanished host) instead of retransmitting for a quarter of an hour.
  std::string timeout = std::to_string(connect_timeout_s);
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* vals[] = {timeout.c_str(), "60", "10", "3", "30000", dsn.c_str(), nullptr};
  // The 1 makes libpq expand dbname as a connection string; without it the whole dsn would be
  // taken as a database name.
  PGconn* c = PQconnectdbParams(keys, vals, 1);
  if (!c) return util::Error("out of memory opening a database connection");
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message along with the connection and has to be
    // called even after a failed connect.
    util::Error err(cleanMessage(PQerrorMessage(c)));
    PQfinish(c);
    return err;
  }
  // Server notices (and the notice of a connection ended while idle) are
  // not printed to standard error; errors reach the caller as values.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(new Conn(c));
}

Conn::~Conn() { PQfinish(c_); }

bool Conn::ok() const { return PQstatus(c_) == CONNECTION_OK; }
// False inside a transaction, even a failed one, and while a command is running; Pool::release
// relies on this to keep such connections out of the idle list.
bool Conn::idle() const { return ok() && PQtransactionStatus(c_) == PQTRANS_IDLE; }
int Conn::BackendPID() const { return PQbackendPID(c_); }

// Takes in whatever has arrived without sending a query or waiting for an answer, so a connection
// closed by the server shows up cheaply. A host that vanished silently can still pass.
bool Conn::Probe() {
  if (!ok()) return false;
  if (PQconsumeInput(c_) == 0) return false;
  return ok();
}

util::Error Conn::connError() const { return util::Error(cleanMessage(PQerrorMessage(c_))); }
util::Error Conn::resultError(pg_result* r) const { return ResultError(r, c_); }

util::Error Conn::Exec(std::string_view sql) {
  std::string q(sql);
  // A simple query of several statements may give several results.
  if (!PQsendQuery(c_, q.c_str())) return connError();
  util::Error err;
  // Reads until null so that the connection is ready for the next command; the first error is kept
  // and later results are just cleared.
  while (PGresult* r = PQgetResult(c_)) {
    auto st = PQresultStatus(r);
    if (err.ok() && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
      err = resultError(r);
    PQclear(r);
  }
  return err;
}

namespace {
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  // The value pointers must stay valid through the libpq call, so the Params have to outlive this
  // object. A null pointer means SQL NULL, and libpq looks at the lengths of binary values only.
  explicit ParamArrays(const Params& p) {
    for (const auto& x : p) {
      values.push_back(x.null() ? nullptr : x.text().c_str());
      lengths.push_back(x.null() ? 0 : static_cast<int>(x.text().size()));
      formats.push_back(x.binary() ? 1 : 0);
    }
  }
  int n() const { return static_cast<int>(values.size()); }
};

// The error of a result whose status is not PGRES_COMMAND_OK (nor
// PGRES_TUPLES_OK when rows may come), the result then cleared; none
// otherwise, the result left to the caller.
util::Error failed(PGresult* r, PGconn* c, bool rows) {
  // libpq reports a null result as PGRES_FATAL_ERROR, and its error then comes from the
  // connection.
  auto st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || (rows && st == PGRES_TUPLES_OK)) return {};
  util::Error err = ResultError(r, c);
  PQclear(r);
  return err;
}
}  // namespace

util::Result<Rows> Conn::Query(const std::string& sql, const Params& params) {
  ParamArrays a(params);
  // No parameter types are given, so the server infers them; the final 0 asks for text results,
  // the form scanOne reads.
  PGresult* r = PQexecParams(c_, sql.c_str(), a.n(), nullptr, a.values.data(), a.lengths.data(),
                             a.formats.data(), 0);
  if (util::Error err = failed(r, c_, true); !err.ok()) return err;
  return Rows(r);
}

util::Result<Rows> Conn::ExecPrepared(const std::string& name, const Params& params) {
  ParamArrays a(params);
  PGresult* r = PQexecPrepared(c_, name.c_str(), a.n(), a.values.data(), a.lengths.data(),
                               a.formats.data(), 0);
  if (util::Error err = failed(r, c_, true); !err.ok()) return err;
  return Rows(r);
}

util::Result<int> Conn::PreparedParams(const std::string& name) {
  PGresult* r = PQdescribePrepared(c_, name.c_str());
  if (util::Error err = failed(r, c_, false); !err.ok()) return err;
  int n = PQnparams(r);
  PQclear(r);
  return n;
}

namespace {
// Leaves pipeline mode after a failure part-way (nothing sent is left
// pending on a connection that is still fine). `queued` commands and
// `syncs` sync points were sent.
void abandonPipeline(PGconn* c, size_t queued, size_t syncs) {
  // On a lost connection there is nothing left to drain.
  if (PQpipelineStatus(c) == PQ_PIPELINE_OFF || PQstatus(c) != CONNECTION_OK) return;
  if (!PQpipelineSync(c)) return;
  // Each command ends with a null; the last sync result ends the pipeline.
  for (size_t nulls = 0, seen = 0; nulls <= queued + syncs + 1;) {
    PGresult* r = PQgetResult(c);
    if (!r) {
      if (PQstatus(c) != CONNECTION_OK) return;
      nulls++;
      continue;
    }
    bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync && ++seen > syncs) break;
  }
  // libpq leaves pipeline mode only when no results are pending, hence the draining.
  PQexitPipelineMode(c);
}

// Enters pipeline mode and queues `n` commands (`send(i)` queues command i),
// a sync after each command i with `syncAfter(i)` and the closing sync; on a
// failure leaves pipeline mode again.
template <typename F, typename S>
util::Error sendPipeline(PGconn* c, size_t n, F&& send, S&& syncAfter) {
  if (!PQenterPipelineMode(c)) return util::Error(cleanMessage(PQerrorMessage(c)));
  size_t syncs = 0;
  for (size_t i = 0; i < n; i++) {
    bool ok = send(i);
    // A command that failed to queue has no result to drain; one that was queued but whose sync
    // failed does.
    size_t queued = ok ? i + 1 : i;
    // The last command needs no sync of its own, since the closing one serves. readPipeline uses
    // the same test, and the two must match or results are read out of step.
    if (ok && i + 1 < n && syncAfter(i)) {
      ok = PQpipelineSync(c);
      if (ok) syncs++;
    }
    if (ok) continue;
    // Taken first, since the calls in abandonPipeline can overwrite the connection's message.
    util::Error err(cleanMessage(PQerrorMessage(c)));
    abandonPipeline(c, queued, syncs);
    return err;
  }
  if (PQpipelineSync(c)) return {};
  util::Error err(cleanMessage(PQerrorMessage(c)));
  abandonPipeline(c, n, syncs);
  return err;
}
template <typename F>
util::Error sendPipeline(PGconn* c, size_t n, F&& send) {
  return sendPipeline(c, n, send, [](size_t) { return false; });
}

// Reads one sync result.
util::Error readSync(PGconn* c) {
  // A sync result isn't followed by a null, so one read is enough.
  PGresult* sync = PQgetResult(c);
  bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync) PQclear(sync);
  if (!synced) return util::Error(cleanMessage(PQerrorMessage(c)));
  return {};
}

// Reads the results of `n` queued commands, the syncs after those with
// `syncAfter(i)` and the closing sync. `each` gets the index and the result,
// which it may take over by setting the pointer to null.
template <typename F, typename S>
util::Error readPipeline(PGconn* c, size_t n, F&& each, S&& syncAfter) {
  for (size_t i = 0; i < n; i++) {
    PGresult* r = PQgetResult(c);
    // Each command owes at least one result, so a null here means the connection failed.
    if (!r) return util::Error(cleanMessage(PQerrorMessage(c)));
    each(i, r);
    if (r) PQclear(r);
    // each command's results end with a null
    while (PGresult* extra = PQgetResult(c)) PQclear(extra);
    if (PQstatus(c) != CONNECTION_OK) return util::Error(cleanMessage(PQerrorMessage(c)));
    if (i + 1 < n && syncAfter(i)) {
      if (util::Error err = readSync(c); !err.ok()) return err;
    }
  }
  if (util::Error err = readSync(c); !err.ok()) return err;
  if (!PQexitPipelineMode(c)) return util::Error(cleanMessage(PQerrorMessage(c)));
  return {};
}
template <typename F>
util::Error readPipeline(PGconn* c, size_t n, F&& each) {
  return readPipeline(c, n, each, [](size_t) { return false; });
}
}  // namespace

util::Error Conn::PrepareAll(const std::vector<std::pair<std::string, std::string>>& stmts,
                             size_t* failed) {
  if (stmts.empty()) return {};
  if (auto err = sendPipeline(c_, stmts.size(), [&](size_t i) {
        return PQsendPrepare(c_, stmts[i].first.c_str(), stmts[i].second.c_str(), 0, nullptr);
      }); !err.ok())
    return err;
  util::Error first;
  util::Error err = readPipeline(c_, stmts.size(), [&](size_t i, PGresult* r) {
    // No sync separates the statements, so those after a failed one come back as aborted; the
    // first failure is the one that tells the cause.
    if (!first.ok()) return;
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      first = resultError(r);
      if (failed) *failed = i;
    }
  });
  if (!err.ok()) return err;
  return first;
}

util::Result<std::vector<BatchResult>> Conn::Pipeline(const std::vector<BatchItem>& items) {
  if (items.empty()) return std::vector<BatchResult>{};
  // A sync limits how far a failure spreads. With four items, a sync after item 1 and a failure in
  // item 0, item 1 is aborted while 2 and 3 are run. Inside an open transaction those two fail as
  // well, because the server refuses work until the rollback.
  auto syncAfter = [&](size_t i) { return items[i].sync; };
  if (auto err = sendPipeline(
          c_, items.size(),
          [&](size_t i) {
            // Needed only until the send returns, as libpq copies the values into its own buffer.
            ParamArrays a(items[i].params);
            if (items[i].text)
              return PQsendQueryParams(c_, items[i].stmt.c_str(), a.n(), nullptr, a.values.data(),
                                       a.lengths.data(), a.formats.data(), 0);
            return PQsendQueryPrepared(c_, items[i].stmt.c_str(), a.n(), a.values.data(), a.lengths.data(),
                                       a.formats.data(), 0);
          },
          syncAfter);
      !err.ok())
    return err;
  // Statement errors land in the entry of their item; the method itself fails just for trouble
  // with the connection or the pipeline.
  std::vector<BatchResult> out(items.size());
  util::Error err = readPipeline(
      c_, items.size(),
      [&](size_t i, PGresult*& r) {
    BatchResult& br = out[i];
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: {
        const char* t = PQcmdTuples(r);
        // The text is empty for commands without a count, which leaves 0; for a query it is the
        // number of rows.
        br.affected = t[0] ? std::strtoll(t, nullptr, 10) : 0;
        // A command's result is freed at once: a long pipeline of
        // commands then holds no more than one at a time.
        if (PQresultStatus(r) == PGRES_TUPLES_OK) br.rows = Rows(std::exchange(r, nullptr));
        break;
      }
      case PGRES_PIPELINE_ABORTED:
        br.err = util::Error(ErrPipelineAborted);
        break;
      default:
        br.err = resultError(r);
    }
      },
      syncAfter);
  if (!err.ok()) return err;
  return out;
}

util::Result<int64_t> Conn::CopyIn(const std::string& sql, std::string_view data) {
  PGresult* start = PQexec(c_, sql.c_str());
  if (PQresultStatus(start) != PGRES_COPY_IN) {
    const auto st = PQresultStatus(start);
    // A successful status carries no message of its own, so one is supplied here.
    util::Error err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK
                          ? util::Error("not a COPY FROM STDIN statement")
                          : resultError(start);
    PQclear(start);
    // Whatever else the statement began ends here.
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
    return err;
  }
  PQclear(start);
  constexpr size_t kChunk = size_t{1} << 20;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    // Pieces may end in the middle of a row. 2.5 MiB go out as 1, 1 and 0.5 MiB, and the length of
    // a piece fits the int that libpq takes.
    const size_t n = std::min(kChunk, data.size() - off);
    if (PQputCopyData(c_, data.data() + off, static_cast<int>(n)) != 1) return connError();
  }
  // Null ends the copy normally; a text here would make the server fail it.
  if (PQputCopyEnd(c_, nullptr) != 1) return connError();
  util::Result<int64_t> out = util::Error("COPY gave no result");
  bool first = true;
  while (PGresult* r = PQgetResult(c_)) {
    // The first result carries the outcome and the row count; later ones are read just to make the
    // connection ready again.
    if (first) {
      if (PQresultStatus(r) == PGRES_COMMAND_OK) {
        const char* t = PQcmdTuples(r);
        out = static_cast<int64_t>(t[0] ? std::strtoll(t, nullptr, 10) : 0);
      } else {
        out = resultError(r);
      }
      first = false;
    }
    PQclear(r);
  }
  return out;
}

util::Error Conn::Listen(const std::string& channel) {
  // Quoting keeps the channel's upper and lower case, which the server would otherwise fold to
  // lower, and lets the name hold spaces or quotes.
  char* id = PQescapeIdentifier(c_, channel.c_str(), channel.size());
  if (!id) return connError();
  std::string sql = std::string("LISTEN ") + id;
  PQfreemem(id);
  return Exec(sql);
}

util::Result<std::optional<Notification>> Conn::WaitNotification(std::chrono::milliseconds timeout) {
  // A fixed deadline on a steady clock keeps the total wait within the timeout across several
  // rounds, even if the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Input is checked before the deadline, so a zero timeout still returns a notification that is
    // already there. One is returned per call; others stay queued in libpq for the next.
    if (!PQconsumeInput(c_)) return connError();
    if (PGnotify* n = PQnotifies(c_)) {
      Notification out{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid};
      PQfreemem(n);
      return std::optional<Notification>(std::move(out));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An empty optional means the time ran out, which is not an error.
    if (left.count() <= 0) return std::optional<Notification>();
    pollfd p{PQsocket(c_), POLLIN, 0};
    if (p.fd < 0) return connError();
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    // After a signal the loop goes on with the time that is left, worked out anew from the
    // deadline.
    if (rc < 0 && errno != EINTR) return util::errorf("poll: {}", std::strerror(errno));
  }
}

}  // namespace db
