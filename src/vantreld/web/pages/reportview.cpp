// The report as the page templates read it: figures with their display
// texts (sizes, durations, rates, percentages, times), lists sorted largest
// or worst first, and a raw value per sortable column ("..._n").
#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "db/lsn.h"
#include "vantreld/web/pages/pages.h"

namespace vantreld::pages {

namespace {

using Data = util::TemplateData;

// A byte count in binary units with about three significant digits: 1536 gives "1.50 KiB" and 500
// gives "500 B". A negative count gives an empty text.
std::string bytesText(int64_t b) {
  if (b < 0) return "";
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(b);
  int u = 0;
  // Stopping at u = 5 keeps the index inside units; anything larger stays in PiB with a longer
  // number.
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{} B", b);
  if (v < 10) return fmt::format("{:.2f} {}", v, units[u]);
  if (v < 100) return fmt::format("{:.1f} {}", v, units[u]);
  return fmt::format("{:.0f} {}", v, units[u]);
}

// 1234567 -> "1,234,567".
std::string countText(int64_t n) {
  // Commas go in from the right, so the positions still to come do not shift: "1234567" becomes
  // "1234,567" at 4, then "1,234,567" at 1. The sign is put back last so it is not counted as a
  // digit.
  std::string s = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return n < 0 ? "-" + s : s;
}

std::string pctText(double p) {
  if (std::isnan(p)) return "";
  if (p >= 99.95 || p == 0) return fmt::format("{:.0f}%", p);
  return fmt::format("{:.1f}%", p);
}

// Hit ratio in percent, NaN when nothing was read.
double hitPct(int64_t hit, int64_t read) {
  int64_t all = hit + read;
  return all > 0 ? 100.0 * static_cast<double>(hit) / static_cast<double>(all) : NAN;
}

// "3d 4h", "4h 12m", "12m 5s", "5s".
std::string secondsText(int64_t s) {
  // The two largest units are kept and the rest is cut, not rounded: 93784 seconds gives "1d 2h",
  // dropping 3 minutes and 4 seconds.
  if (s < 0) return "";
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// A time of 0 or less counts as unset and reads "never". Times up to 60 seconds ahead of now still
// read "just now", which tolerates small clock differences. Hours run up to two days, so 47 hours
// is "47 h ago" and 48 hours is "2 days ago".
std::string agoText(int64_t now, int64_t t) {
  if (t <= 0) return "never";
  int64_t d = now - t;
  if (d < 60) return d < -60 ? "in the future" : "just now";
  if (d < 3600) return fmt::format("{} min ago", d / 60);
  if (d < 2 * 86400) return fmt::format("{} h ago", d / 3600);
  return fmt::format("{} days ago", d / 86400);
}

// An unset time gives an empty text rather than a date in 1970. gmtime_r fills the local tm, so
// concurrent requests share no buffer.
std::string utcText(int64_t t) {
  if (t <= 0) return "";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Milliseconds as a duration text.
std::string msText(double ms) {
  // fmtMicros returns an empty text for zero, so zero is answered here as "0". Otherwise 1.5 ms
  // becomes 1500 microseconds and prints as "1.5ms".
  if (ms <= 0) return "0";
  return fmtMicros(static_cast<int64_t>(std::llround(ms * 1000)));
}

// Folds each run of whitespace into one space and cuts after about max bytes. The extra 3 in the
// reserve is the UTF-8 length of the ellipsis.
std::string shortQuery(const std::string& q, size_t max = 90) {
  std::string s;
  s.reserve(std::min(q.size(), max + 3));
  bool space = false;
  for (char ch : q) {
    // Checked before each input character, so a text that ends exactly at the limit gets no
    // ellipsis. A pending space and its character are added together, so the text can exceed max
    // by one byte.
    if (s.size() >= max) {
      s += "…";
      break;
    }
    bool ws = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if (ws) {
      // The space is only noted here and written before the next visible character. That drops
      // trailing whitespace, and leading whitespace too, since s is still empty then.
      space = !s.empty();
      continue;
    }
    if (space) s += ' ';
    space = false;
    s += ch;
  }
  return s;
}

// A record under construction.
class Obj {
 public:
  // The setters return the object so that calls chain. The other text and number setters end up
  // here, which makes every figure a string in the template data.
  Obj& s(const std::string& k, std::string v) {
    util::SetMoved(d_, k, Data(std::move(v)));
    return *this;
  }
  Obj& b(const std::string& k, bool v) {
    d_.set(k, Data(v));
    return *this;
  }
  // Numbers are stored as decimal text, without separators, unlike count.
  Obj& n(const std::string& k, int64_t v) { return s(k, std::to_string(v)); }
  // Display text and raw value of a count.
  Obj& count(const std::string& k, int64_t v) { return s(k, countText(v)).n(k + "_n", v); }
  // A negative size shows an empty text, yet its raw value is still written under "_n".
  Obj& bytes(const std::string& k, int64_t v) { return s(k, bytesText(v)).n(k + "_n", v); }
  // An undefined percentage shows nothing but gets the raw value -1, so it sorts below a real 0%.
  Obj& pct(const std::string& k, double p) {
    return s(k, pctText(p)).s(k + "_n", std::isnan(p) ? "-1" : fmt::format("{:.3f}", p));
  }
  // A time: key_unix, key_time (UTC text, turned into local time in the
  // browser) and key_ago.
  Obj& time(const std::string& k, int64_t t, int64_t now) {
    setTimeText(d_, k, t, now);
    return *this;
  }
  // The raw value stays in milliseconds with three decimals, whatever unit the display text uses.
  Obj& ms(const std::string& k, double v) { return s(k, msText(v)).s(k + "_n", fmt::format("{:.3f}", v)); }
  // Writes the fixed query keys, so a record can hold one query.
  Obj& query(const std::string& q) {
    setQueryText(d_, q);
    return *this;
  }
  // A list also sets has_<k>, so a template can show a heading once.
  Obj& set(const std::string& k, Data v) {
    // The length has to be read before v is moved into the record on the next line. Values that
    // are not lists, such as "bgw" or "table", get no has_ key here.
    if (v.is_list()) d_.set("has_" + k, Data(v.list_size() > 0));
    util::SetMoved(d_, k, std::move(v));
    return *this;
  }
  // Hands over the record and leaves the object without its data, so this has to be the last call
  // on it.
  Data take() { return std::move(d_); }

 private:
  Data d_;
};

// The elements of src that pass keep, ordered by less (stable), each made
// into template data.
template <typename T, typename Less, typename F, typename Keep>
Data sortedList(const std::vector<T>& src, Less less, F&& make, Keep keep) {
  // Sorts pointers so the report itself stays untouched and its elements are not copied. They
  // point into src, which must not change before the list is built.
  std::vector<const T*> ptrs;
  ptrs.reserve(src.size());
  for (const auto& e : src)
    if (keep(e)) ptrs.push_back(&e);
  // Equal elements keep the report's order, so the page does not shuffle ties. less must be a
  // strict ordering: a comparison with >= or <= would break the sort.
  std::stable_sort(ptrs.begin(), ptrs.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  Data l{Data::type::list};
  util::ReserveList(l, ptrs.size());
  // make runs once for each kept element, after sorting. Callers may collect values in it, as the
  // replication list does with the worst lag.
  for (const T* p : ptrs) util::PushMoved(l, make(*p));
  return l;
}

// The form without a filter: every element is kept.
template <typename T, typename Less, typename F>
Data sortedList(const std::vector<T>& src, Less less, F&& make) {
  return sortedList(src, less, std::forward<F>(make), [](const T&) { return true; });
}

// Every element, in the report's order.
template <typename T, typename F>
Data listOf(const std::vector<T>& src, F&& make) {
  // A comparison that is always false makes all elements equal, and the stable sort then leaves
  // them in place.
  return sortedList(src, [](const T&, const T&) { return false; }, std::forward<F>(make));
}

// Maps the one-letter relation kinds of PostgreSQL. Whatever is not named here, ordinary tables
// included, reads "table".
const char* relKindText(const std::string& k) {
  if (k == "m") return "materialized view";
  if (k == "p") return "partitioned table";
  if (k == "t") return "TOAST table";
  if (k == "f") return "foreign table";
  return "table";
}

// A missing setting and one with an empty value both give an empty text; callers treat the two
// alike.
std::string settingValue(const statora::Model& m, const char* name) {
  auto it = m.Settings.find(name);
  return it == m.Settings.end() ? "" : it->second.Setting;
}

// A table's figures; a list row (full false) carries only what the lists show.
Data tableData(const statora::Table& t, int64_t now, bool full) {
  // Manual and automatic runs count equally, so the later one is shown. If neither ever ran, both
  // are 0 and the text reads "never".
  int64_t lastVac = std::max(t.LastVacuum, t.LastAutovacuum);
  int64_t lastAna = std::max(t.LastAnalyze, t.LastAutoanalyze);
  Obj o;
  o.s("db", t.DBName).s("full", t.SchemaName + "." + t.Name).b("is_mv", t.RelKind == "m");
  o.bytes("size", t.Size).bytes("bloat", t.Bloat).count("live", t.NLiveTup).count("dead", t.NDeadTup);
  o.count("seq_scan", t.SeqScan).count("idx_scan", t.IdxScan);
  // Share of heap blocks found in the buffer cache: 90 hits and 10 reads give 90%. A table with no
  // block access yet shows an empty text, not 0%.
  o.pct("cache_pct", hitPct(t.HeapBlksHit, t.HeapBlksRead));
  o.time("last_vacuum", lastVac, now).time("last_analyze", lastAna, now).count("frozen_age", t.AgeRelFrozenXid);
  // The list rows end here; the keys below exist just in the record of a single table, so list
  // templates must not use them.
  if (!full) return o.take();
  // Dead rows as a share of live and dead together: 10 dead beside 90 live is 10%. An empty table
  // yields NaN, which avoids dividing by zero and shows as blank.
  double deadPct = t.NLiveTup + t.NDeadTup > 0
                       ? 100.0 * static_cast<double>(t.NDeadTup) / static_cast<double>(t.NLiveTup + t.NDeadTup)
                       : NAN;
  o.s("schema", t.SchemaName).s("name", t.Name).s("kind", relKindText(t.RelKind)).b("is_partition", t.RelIsPartition);
  o.s("parent", t.ParentName).s("tablespace", t.TablespaceName);
  // Bloat is measured against the table's whole size, so 25 MiB of bloat in 100 MiB is 25%. A size
  // of 0 gives a blank.
  o.pct("bloat_pct", t.Size > 0 ? 100.0 * static_cast<double>(t.Bloat) / static_cast<double>(t.Size) : NAN);
  o.pct("dead_pct", deadPct).count("mod_since_analyze", t.NModSinceAnalyze).count("seq_tup_read", t.SeqTupRead);
  o.count("ins", t.NTupIns).count("upd", t.NTupUpd).count("del", t.NTupDel).count("hot_upd", t.NTupHotUpd);
  // Share of the updates that were HOT updates, which need no new index entries; blank when there
  // were no updates.
  o.pct("hot_pct", t.NTupUpd > 0 ? 100.0 * static_cast<double>(t.NTupHotUpd) / static_cast<double>(t.NTupUpd) : NAN);
  o.count("vacuums", t.VacuumCount + t.AutovacuumCount).count("analyzes", t.AnalyzeCount + t.AutoanalyzeCount);
  o.pct("idx_cache_pct", hitPct(t.IdxBlksHit, t.IdxBlksRead)).count("columns", t.RelNAtts);
  return o.take();
}

// One shape serves both the index list and a table's own indexes, so a key changed here changes in
// both places.
Data indexData(const statora::Index& x) {
  Obj o;
  o.s("db", x.DBName).s("schema", x.SchemaName).s("name", x.Name).s("table_full", x.SchemaName + "." + x.TableName);
  o.s("am", x.AMName).bytes("size", x.Size).bytes("bloat", x.Bloat).count("scans", x.IdxScan);
  // "unused" means no scan is counted in this report, so an index whose statistics were just reset
  // is marked as well.
  o.b("unused", x.IdxScan == 0).count("tup_fetch", x.IdxTupFetch).pct("cache_pct", hitPct(x.IdxBlksHit, x.IdxBlksRead));
  return o.take();
}

// An empty filter lets every database pass, which is how the server-wide pages get complete lists.
bool inDB(const std::string& filter, const std::string& db) { return filter.empty() || filter == db; }

}  // namespace

// query_long compares the raw byte length, before whitespace is folded, with 90. That number
// repeats the default limit of shortQuery, so the two have to change together.
void setQueryText(util::TemplateData& d, const std::string& q) {
  d.set("query", q);
  d.set("query_short", shortQuery(q));
  d.set("query_long", q.size() > 90);
}

// For an unset time of 0 the keys are still written: "0", an empty text and "never". Templates can
// therefore read all three without checking.
void setTimeText(util::TemplateData& d, const std::string& key, int64_t t, int64_t now) {
  d.set(key + "_unix", std::to_string(t));
  d.set(key + "_time", utcText(t));
  d.set(key + "_ago", agoText(now, t));
}

// Builds one record in sections that write to the same object o. The options decide how the
// per-database lists are filtered and whether the single "table" and "database" records are added.
Data modelData(const statora::Model& m, const ModelViewOptions& opt) {
  const int64_t now = opt.now;
  // The time the report was taken. Durations inside the report, such as uptime or transaction age,
  // are measured against it, while the "ago" texts use now. Mixing them would make an old report's
  // transactions seem to grow older with each page view.
  const int64_t at = m.Metadata.At;
  Obj o;
  o.b("has_report", at > 0);
  o.time("at", at, now);
  o.s("format_version", m.Metadata.Version);
  std::string version = settingValue(m, "server_version");
  o.s("version", version).b("has_version", !version.empty());
  o.s("system_identifier", m.SystemIdentifier);
  // Uptime is blank when the start time is unknown or lies after the report.
  o.time("start", m.StartTime, now).s("uptime", m.StartTime > 0 && at >= m.StartTime ? secondsText(at - m.StartTime) : "");
  o.b("in_recovery", m.IsInRecovery).s("role", m.IsInRecovery ? "standby" : "primary");
  o.b("replay_paused", m.IsWalReplayPaused);

  // Connections against the limit, and what the backends are doing.
  const std::string maxConnText = settingValue(m, "max_connections");
  // atoll gives 0 for an empty or non-numeric setting. 0 then stands for an unknown limit: its
  // text and percentage stay blank and conn_high stays false.
  int64_t maxConn = std::atoll(maxConnText.c_str());
  int64_t conns = static_cast<int64_t>(m.Backends.size());
  int64_t active = 0, idleTx = 0, waiting = 0;
  for (const auto& b : m.Backends) {
    // The three counters are independent: an active backend that waits for a lock counts as active
    // and as waiting.
    if (b.State == "active") ++active;
    // Matching the prefix also catches "idle in transaction (aborted)".
    if (b.State.rfind("idle in transaction", 0) == 0) ++idleTx;
    if (b.WaitEventType == "Lock") ++waiting;
  }
  o.count("connections", conns).s("max_connections", maxConn > 0 ? countText(maxConn) : "");
  o.pct("conn_pct", maxConn > 0 ? 100.0 * static_cast<double>(conns) / static_cast<double>(maxConn) : NAN);
  // 80% and above, in whole numbers: with a limit of 100, 80 connections give 800 >= 800 and are
  // high, while 79 give 790 and are not.
  o.b("conn_high", maxConn > 0 && conns * 10 >= maxConn * 8);
  o.count("active", active).count("idle_in_xact", idleTx).count("waiting", waiting);

  // Database totals: transactions, cache, size, wraparound.
  int64_t commits = 0, rollbacks = 0, hit = 0, read = 0, size = 0, deadlocks = 0, tempBytes = 0, frozen = 0;
  int64_t since = 0;
  // The totals cover all databases, even when opt.db picks one; that database's own figures are
  // under "database".
  for (const auto& d : m.Databases) {
    commits += d.XactCommit;
    rollbacks += d.XactRollback;
    hit += d.BlksHit;
    read += d.BlksRead;
    size += d.Size;
    deadlocks += d.Deadlocks;
    tempBytes += d.TempBytes;
    // The highest age counts, not the sum, because the database with the oldest transaction ID is
    // the one nearest to wraparound.
    frozen = std::max(frozen, d.AgeDatFrozenXid);
    // Keeps the earliest known reset; the since == 0 test lets the first one in. The rate below
    // then covers the longest span any of the counters may have run.
    if (d.StatsReset > 0 && (since == 0 || d.StatsReset < since)) since = d.StatsReset;
  }
  // Without any recorded reset, counting is taken to begin at server start.
  if (since == 0) since = m.StartTime;
  o.count("commits", commits).count("rollbacks", rollbacks);
  o.pct("rollback_pct", commits + rollbacks > 0
                            ? 100.0 * static_cast<double>(rollbacks) / static_cast<double>(commits + rollbacks)
                            : NAN);
  // A span of 0 marks an unknown or reversed period and leaves the rate blank instead of dividing
  // by zero. 3600 transactions over 7200 seconds print as "0.5/s".
  double span = since > 0 && at > since ? static_cast<double>(at - since) : 0;
  o.s("xact_rate", span > 0 ? fmt::format("{:.1f}/s", static_cast<double>(commits + rollbacks) / span) : "");
  o.time("stats_since", since, now);
  // Low means under 90%: 89 hits with 11 reads give 8900 < 9000, while 90 with 10 is not low. With
  // no block access at all the flag stays off.
  o.pct("cache_pct", hitPct(hit, read)).b("cache_low", hit + read > 0 && hit * 100 < (hit + read) * 90);
  o.bytes("db_size", size).count("deadlocks", deadlocks).bytes("temp_bytes", tempBytes);
  // The divisor is 2^31 - 1, about the distance at which 32-bit transaction IDs wrap around. An
  // age of 1,000,000,000 shows as 46.6%.
  o.count("frozen_age", frozen).pct("wraparound_pct", 100.0 * static_cast<double>(frozen) / 2147483647.0);
  o.b("wraparound_high", frozen > 1000000000);
  o.count("db_count", static_cast<int64_t>(m.Databases.size()));

  // WAL and checkpoints.
  o.s("wal_lsn", m.IsInRecovery ? m.LastWALReplayLSN : m.WALLSN).s("redo_lsn", m.RedoLSN);
  o.s("checkpoint_lsn", m.CheckpointLSN).n("timeline", m.TimelineID);
  o.time("checkpoint", m.CheckpointTime, now);
  o.count("wal_count", m.WALCount).count("wal_ready", m.WALReadyCount).b("wal_ready_high", m.WALReadyCount > 10);
  // lsnDiff gives the distance in bytes and whether it could be computed. A failed or negative
  // result leaves the text blank.
  auto [redoDist, redoOK] = db::lsnDiff(m.WALLSN, m.RedoLSN);
  o.s("since_redo", redoOK && redoDist >= 0 ? bytesText(redoDist) : "");
  const auto& a = m.WALArchiving;
  // Archiving counts as failing while the latest failure is newer than the latest success. One
  // later success clears the flag, however high the failure count is.
  o.count("archived", a.ArchivedCount).count("archive_failed", a.FailedCount).b("archive_failing",
                                                                                a.LastFailedTime > a.LastArchivedTime);
  o.s("last_archived_wal", a.LastArchivedWAL).time("last_archived", a.LastArchivedTime, now);
  o.s("last_failed_wal", a.LastFailedWAL).time("last_failed", a.LastFailedTime, now);
  o.time("archive_reset", a.StatsReset, now);
  o.s("archive_mode", settingValue(m, "archive_mode"));
  // The age is 0 unless the next ID is above the oldest, so the page shows no negative age.
  o.count("next_xid", m.NextXid).count("xid_age", m.NextXid > m.OldestXid ? m.NextXid - m.OldestXid : 0);
  o.time("last_xact_replay", m.LastXActReplayTimestamp, now);
  // How far replay lay behind when the report was taken. It is blank on a primary and when no
  // replayed transaction time is known.
  o.s("replay_delay", m.IsInRecovery && m.LastXActReplayTimestamp > 0 && at >= m.LastXActReplayTimestamp
                          ? secondsText(at - m.LastXActReplayTimestamp)
                          : "");
  // The usage is a fraction, so 0.25 becomes 25%.
  o.pct("notify_queue_pct", m.NotificationQueueUsage * 100);

  // Background writer and checkpointer.
  const auto& bg = m.BGWriter;
  int64_t ckpts = bg.CheckpointsTimed + bg.CheckpointsRequested;
  // Buffers written by the checkpointer, the background writer and the backends. The three shares
  // below are taken of this sum and so add up to 100%, apart from rounding.
  int64_t written = bg.BuffersCheckpoint + bg.BuffersClean + bg.BuffersBackend;
  // A part in percent, or NaN for an empty whole, which pct shows as blank. The memory and
  // tablespace figures further down use it too.
  auto share = [](int64_t part, int64_t all) {
    return all > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(all) : NAN;
  };
  Obj bgw;
  bgw.count("timed", bg.CheckpointsTimed).count("requested", bg.CheckpointsRequested);
  // High means more than a fifth of the checkpoints were requested: 1 of 5 gives 5 > 5 and is not
  // high, 2 of 9 gives 10 > 9 and is.
  bgw.pct("requested_pct", share(bg.CheckpointsRequested, ckpts)).b("requested_high", ckpts > 0 && bg.CheckpointsRequested * 5 > ckpts);
  bgw.ms("write_time", bg.CheckpointWriteTime).ms("sync_time", bg.CheckpointSyncTime);
  bgw.count("buf_checkpoint", bg.BuffersCheckpoint).pct("buf_checkpoint_pct", share(bg.BuffersCheckpoint, written));
  bgw.count("buf_clean", bg.BuffersClean).pct("buf_clean_pct", share(bg.BuffersClean, written));
  bgw.count("buf_backend", bg.BuffersBackend).pct("buf_backend_pct", share(bg.BuffersBackend, written));
  bgw.count("maxwritten_clean", bg.MaxWrittenClean).count("backend_fsync", bg.BuffersBackendFsync);
  bgw.count("alloc", bg.BuffersAlloc).time("reset", bg.StatsReset, now);
  // Buffers are 8 KiB pages.
  bgw.bytes("written_bytes", written * 8192);
  o.set("bgw", bgw.take());

  // Host figures are optional in a report. Templates have to test has_system first, as "system"
  // does not exist without them.
  if (m.System) {
    const auto& s = *m.System;
    Obj sys;
    sys.s("hostname", s.Hostname).s("cpu", s.CPUModel).n("cores", s.NumCores);
    // High when the load average exceeds the number of cores; with an unknown core count of 0 the
    // flag stays off.
    sys.s("load", fmt::format("{:.2f}", s.LoadAvg)).b("load_high", s.NumCores > 0 && s.LoadAvg > s.NumCores);
    // The total is the sum of the four parts. Buffers and cache do not count as used, so 4 GiB
    // used, 2 free, 1 buffers and 1 cached show 50%.
    int64_t total = s.MemUsed + s.MemFree + s.MemBuffers + s.MemCached;
    sys.bytes("mem_total", total).bytes("mem_used", s.MemUsed).bytes("mem_cached", s.MemCached + s.MemBuffers);
    sys.pct("mem_pct", share(s.MemUsed, total));
    sys.bytes("swap_used", s.SwapUsed).bytes("swap_total", s.SwapUsed + s.SwapFree);
    o.set("system", sys.take()).b("has_system", true);
  } else {
    o.b("has_system", false);
  }

  // Replication.
  const std::string& cur = m.WALLSN;
  // -1 means no lag could be measured. The element function of the list below raises it, so it
  // must not be read until that list is built.
  int64_t worstLag = -1;
  o.set("repl_out", sortedList(
                        m.ReplicationOutgoing,
                        [](const auto& x, const auto& y) { return x.ApplicationName < y.ApplicationName; },
                        [&](const statora::ReplicationOut& r) {
                          // Bytes between the server's current WAL position and what this standby
                          // has replayed.
                          auto [lag, ok] = db::lsnDiff(cur, r.ReplayLSN);
                          if (ok) worstLag = std::max(worstLag, lag);
                          Obj x;
                          x.s("app", r.ApplicationName).s("user", r.RoleName).s("client", r.ClientAddr);
                          x.n("pid", r.PID).s("state", r.State).s("sync", r.SyncState).n("priority", r.SyncPriority);
                          x.s("sent_lsn", r.SentLSN).s("write_lsn", r.WriteLSN).s("flush_lsn", r.FlushLSN);
                          x.s("replay_lsn", r.ReplayLSN);
                          // An unknown lag shows nothing and gets the raw value -1, which keeps it
                          // apart from a standby that is exactly level with 0.
                          x.s("replay_behind", ok ? bytesText(lag) : "").n("replay_behind_n", ok ? lag : -1);
                          x.bytes("write_lag", r.WriteLag).bytes("flush_lag", r.FlushLag).bytes("replay_lag", r.ReplayLag);
                          x.time("start", r.BackendStart, now);
                          return x.take();
                        }));
  o.n("repl_out_count", static_cast<int64_t>(m.ReplicationOutgoing.size()));
  // High means strictly more than 64 MiB. The -1 of an unmeasured lag gives a blank text and no
  // warning.
  o.s("repl_worst_lag", worstLag >= 0 ? bytesText(worstLag) : "").b("repl_lag_high", worstLag > (int64_t{64} << 20));
  // Present when the report holds an incoming stream; has_repl_in tells templates whether
  // "repl_in" can be read.
  if (m.ReplicationIncoming) {
    const auto& in = *m.ReplicationIncoming;
    Obj x;
    x.s("status", in.Status).s("received_lsn", in.ReceivedLSN).n("received_tli", in.ReceivedTLI);
    x.s("latest_end_lsn", in.LatestEndLSN).time("latest_end", in.LatestEndTime, now);
    x.time("last_msg", in.LastMsgReceiptTime, now).s("latency", fmtMicros(in.Latency)).s("slot", in.SlotName);
    o.set("repl_in", x.take()).b("has_repl_in", true);
  } else {
    o.b("has_repl_in", false);
  }
  o.set("slots", sortedList(
                     m.ReplicationSlots, [](const auto& x, const auto& y) { return x.SlotName < y.SlotName; },
                     [&](const statora::ReplicationSlot& s) {
                       // The WAL between the current position and the slot's restart point, which
                       // the server has to keep for that slot.
                       auto [kept, ok] = db::lsnDiff(cur, s.RestartLSN);
                       Obj x;
                       x.s("name", s.SlotName).s("plugin", s.Plugin).s("type", s.SlotType).s("db", s.DBName);
                       x.b("active", s.Active).b("temporary", s.Temporary).s("restart_lsn", s.RestartLSN);
                       x.s("confirmed_lsn", s.ConfirmedFlushLSN);
                       x.s("retained", ok ? bytesText(kept) : "").n("retained_n", ok ? kept : -1);
                       // Stale needs all three: no consumer connected, a known distance and more
                       // than 1 GiB held back. An active slot is not marked, however far behind it
                       // is.
                       x.b("stale", !s.Active && ok && kept > (int64_t{1} << 30));
                       return x.take();
                     }));
  // Publications and subscriptions keep the order of the report: the
  // replication handlers sort them by name.
  {
    o.set("publications", listOf(m.Publications, [](const statora::Publication& p) {
      Obj x;
      x.s("name", p.Name).s("db", p.DBName).b("all_tables", p.AllTables).count("tables", p.TableCount);
      x.b("insert", p.Insert).b("update", p.Update).b("delete", p.Delete);
      return x.take();
    }));
    o.set("subscriptions", listOf(m.Subscriptions, [&](const statora::Subscription& s) {
      Obj x;
      x.s("name", s.Name).s("db", s.DBName).b("enabled", s.Enabled).count("pubs", s.PubCount);
      x.count("tables", s.TableCount).count("workers", s.WorkerCount).s("received_lsn", s.ReceivedLSN);
      x.s("latest_end_lsn", s.LatestEndLSN).time("last_msg", s.LastMsgReceiptTime, now);
      // Stored as the plain number, while repl_in stores its latency as a formatted duration; a
      // template has to format this one itself.
      x.n("latency", s.Latency);
      return x.take();
    }));
  }

  // Databases, largest first.
  auto dbData = [&](const statora::Database& d) {
    // Used for each row of the list and again for the single "database" record near the end, so
    // both carry the same keys.
    Obj x;
    x.s("name", d.Name).n("oid", d.OID).bytes("size", d.Size).count("backends", d.NumBackends);
    x.count("commits", d.XactCommit).count("rollbacks", d.XactRollback);
    x.pct("cache_pct", hitPct(d.BlksHit, d.BlksRead)).count("deadlocks", d.Deadlocks);
    x.count("conflicts", d.Conflicts).count("temp_files", d.TempFiles).bytes("temp_bytes", d.TempBytes);
    x.count("frozen_age", d.AgeDatFrozenXid);
    // A negative limit means unlimited; 0 is a real limit and prints as "0".
    x.s("conn_limit", d.DatConnLimit < 0 ? "no limit" : countText(d.DatConnLimit));
    x.count("tup_ins", d.TupInserted).count("tup_upd", d.TupUpdated).count("tup_del", d.TupDeleted);
    x.count("tup_ret", d.TupReturned).count("tup_fetch", d.TupFetched);
    x.ms("read_time", d.BlkReadTime).ms("write_time", d.BlkWriteTime).time("reset", d.StatsReset, now);
    return x.take();
  };
  // Not filtered by opt.db: the list holds every database on each page.
  o.set("databases", sortedList(m.Databases, [](const auto& x, const auto& y) { return x.Size > y.Size; }, dbData));

  // The lists a page may have emptied.
  auto bySize = [](const auto& x, const auto& y) { return x.Size > y.Size; };
  // Works for any element with a DBName and is shared by the lists that opt.db narrows.
  auto ofDB = [&](const auto& e) { return inDB(opt.db, e.DBName); };
  // An emptied list sets neither "tables" nor has_tables. A list that is present but has nothing
  // for the chosen database sets has_tables to false.
  if (!m.Tables.empty()) {
    o.set("tables", sortedList(m.Tables, bySize, [&](const statora::Table& t) { return tableData(t, now, false); }, ofDB));
  }
  if (!m.Indexes.empty()) o.set("indexes", sortedList(m.Indexes, bySize, indexData, ofDB));
  // If no table matches, "table" stays unset, which is how a caller can tell that the name is
  // unknown. This reads m.Tables and m.Indexes, so they must not have been emptied before.
  if (!opt.table.empty()) {
    for (const auto& t : m.Tables) {
      // The database has to match too, because the same "schema.name" can exist in several
      // databases. An empty opt.db matches no named database here, unlike in inDB.
      if (t.DBName != opt.db || t.SchemaName + "." + t.Name != opt.table) continue;
      o.set("table", tableData(t, now, true));
      // Compares database, schema and table name, so a table of the same name in another schema
      // does not lend its indexes.
      o.set("table_indexes", sortedList(m.Indexes, bySize, indexData, [&](const statora::Index& x) {
        return x.DBName == t.DBName && x.SchemaName == t.SchemaName && x.TableName == t.Name;
      }));
      break;
    }
  }
  // Ordered by blocks touched, hits and reads together, so the busiest sequence comes first.
  if (!m.Sequences.empty()) {
    o.set("sequences", sortedList(
                           m.Sequences,
                           [](const auto& x, const auto& y) { return x.BlksRead + x.BlksHit > y.BlksRead + y.BlksHit; },
                           [](const statora::Sequence& s) {
                             Obj x;
                             x.s("db", s.DBName).s("schema", s.SchemaName).s("name", s.Name);
                             x.count("blks_read", s.BlksRead).count("blks_hit", s.BlksHit);
                             x.pct("cache_pct", hitPct(s.BlksHit, s.BlksRead));
                             return x.take();
                           },
                           ofDB));
  }
  if (!m.UserFunctions.empty()) {
    o.set("functions", sortedList(
                           m.UserFunctions,
                           [](const auto& x, const auto& y) { return x.TotalTime > y.TotalTime; },
                           [](const statora::UserFunction& f) {
                             Obj x;
                             x.s("db", f.DBName).s("schema", f.SchemaName).s("name", f.Name).count("calls", f.Calls);
                             x.ms("total", f.TotalTime).ms("self", f.SelfTime);
                             // A function without calls gets a mean of 0, shown as "0", instead of
                             // a division by zero.
                             x.ms("mean", f.Calls > 0 ? f.TotalTime / static_cast<double>(f.Calls) : 0);
                             return x.take();
                           },
                           ofDB));
  }
  if (!m.Statements.empty()) {
    double all = 0;
    // Summed before the list is built, as each row needs the total. It spans all databases and the
    // list is not filtered, so the rows' shares add up to about 100%.
    for (const auto& s : m.Statements) all += s.TotalTime;
    o.set("statements",
          sortedList(
              m.Statements, [](const auto& x, const auto& y) { return x.TotalTime > y.TotalTime; },
              [&](const statora::Statement& s) {
                Obj x;
                x.s("db", s.DBName).s("user", s.UserName).query(s.Query).count("calls", s.Calls);
                x.ms("total", s.TotalTime).pct("total_pct", all > 0 ? 100.0 * s.TotalTime / all : NAN);
                x.ms("mean", s.Calls > 0 ? s.TotalTime / static_cast<double>(s.Calls) : 0);
                x.ms("min", s.MinTime).ms("max", s.MaxTime).ms("stddev", s.StddevTime).count("rows", s.Rows);
                x.pct("cache_pct", hitPct(s.SharedBlksHit, s.SharedBlksRead));
                // Temporary blocks read and written, taken as 8 KiB each: 128 blocks are 1.00 MiB.
                x.ms("io_time", s.BlkReadTime + s.BlkWriteTime).bytes("temp", (s.TempBlksRead + s.TempBlksWritten) * 8192);
                return x.take();
              }));
    // Set just when there are statements, so templates must not expect a count of 0.
    o.n("statement_count", static_cast<int64_t>(m.Statements.size()));
  }
  if (!m.Backends.empty()) {
    // Longest-running transactions first; backends without one after.
    o.set("backends",
          sortedList(
              m.Backends,
              [](const auto& x, const auto& y) {
                // The smallest start time is the oldest transaction. A backend without one has 0,
                // which would sort first, so it is replaced by the largest possible value.
                int64_t ax = x.XactStart > 0 ? x.XactStart : INT64_MAX, ay = y.XactStart > 0 ? y.XactStart : INT64_MAX;
                return ax < ay;
              },
              [&](const statora::Backend& b) {
                Obj x;
                x.n("pid", b.PID).s("db", b.DBName).s("user", b.RoleName).s("app", b.ApplicationName);
                x.s("client", b.ClientAddr).s("state", b.State).b("is_active", b.State == "active");
                x.b("is_idle_xact", b.State.rfind("idle in transaction", 0) == 0);
                x.s("wait", b.WaitEventType.empty() ? "" : b.WaitEventType + ": " + b.WaitEvent);
                x.b("waiting_lock", b.WaitEventType == "Lock").query(b.Query);
                x.time("backend_start", b.BackendStart, now);
                // Age when the report was taken, or -1 when no start is known or it lies after the
                // report. The -1 gives a blank text and sorts below a real age of 0.
                int64_t xact = b.XactStart > 0 && at >= b.XactStart ? at - b.XactStart : -1;
                int64_t q = b.QueryStart > 0 && at >= b.QueryStart ? at - b.QueryStart : -1;
                x.s("xact_age", xact >= 0 ? secondsText(xact) : "").n("xact_age_n", xact);
                x.s("query_age", q >= 0 ? secondsText(q) : "").n("query_age_n", q);
                // Long means more than 300 seconds; exactly five minutes is not yet marked.
                x.b("xact_long", xact > 300);
                x.n("xid", b.BackendXid).n("xmin", b.BackendXmin);
                return x.take();
              }));
  }
  // Set even when no vacuum is running, so has_vacuum always exists. The comparison keeps the
  // report's order.
  o.set("vacuum", sortedList(
                      m.VacuumProgress, [](const auto&, const auto&) { return false; },
                      [](const statora::VacuumProgressBackend& v) {
                        Obj x;
                        x.s("db", v.DBName).s("table", v.TableName).s("phase", v.Phase);
                        x.bytes("heap_total", v.HeapBlksTotal * 8192);
                        // Progress against the heap's total blocks: 50 of 200 scanned is 25%. A
                        // total of 0 gives a blank rather than a division by zero.
                        x.pct("scanned_pct", v.HeapBlksTotal > 0 ? 100.0 * static_cast<double>(v.HeapBlksScanned) /
                                                                       static_cast<double>(v.HeapBlksTotal)
                                                                 : NAN);
                        x.pct("vacuumed_pct", v.HeapBlksTotal > 0 ? 100.0 * static_cast<double>(v.HeapBlksVacuumed) /
                                                                        static_cast<double>(v.HeapBlksTotal)
                                                                  : NAN);
                        x.count("index_passes", v.IndexVacuumCount).count("dead", v.NumDeadTuples);
                        x.count("max_dead", v.MaxDeadTuples);
                        return x.take();
                      }));
  o.set("roles", sortedList(
                     m.Roles, [](const auto& x, const auto& y) { return x.Name < y.Name; },
                     [&](const statora::Role& r) {
                       std::string attrs;
                       // Appends the word if the flag is on, so the order of the calls below is
                       // the order of the text: a superuser who may create databases reads
                       // "superuser, create DB".
                       auto add = [&](bool on, const char* w) {
                         if (on) appendWord(attrs, w);
                       };
                       add(r.Rolsuper, "superuser");
                       add(r.Rolcreaterole, "create role");
                       add(r.Rolcreatedb, "create DB");
                       add(r.Rolreplication, "replication");
                       add(r.Rolbypassrls, "bypass RLS");
                       // Inverted on purpose: inheriting is left unsaid and its absence is listed.
                       add(!r.Rolinherit, "no inherit");
                       std::string member;
                       for (const auto& g : r.MemberOf) appendWord(member, g);
                       Obj x;
                       x.s("name", r.Name).n("oid", r.OID).b("super", r.Rolsuper).b("login", r.Rolcanlogin);
                       x.s("attrs", attrs).s("member_of", member);
                       x.s("conn_limit", r.Rolconnlimit < 0 ? "no limit" : countText(r.Rolconnlimit));
                       // A role without an expiry date has 0 here. Its texts are still set, with
                       // "never" as the ago text, so has_valid_until decides whether a date is
                       // shown.
                       x.time("valid_until", r.Rolvaliduntil, now).b("has_valid_until", r.Rolvaliduntil > 0);
                       return x.take();
                     }));
  o.set("tablespaces", sortedList(
                           m.Tablespaces, bySize, [&](const statora::Tablespace& t) {
                             Obj x;
                             x.s("name", t.Name).s("owner", t.Owner).s("location", t.Location).bytes("size", t.Size);
                             x.bytes("disk_used", t.DiskUsed).bytes("disk_total", t.DiskTotal);
                             // NaN when the disk size is unknown; the percentage is then blank and
                             // disk_high is off. The flag starts at exactly 90%.
                             double dp = share(t.DiskUsed, t.DiskTotal);
                             x.pct("disk_pct", dp).b("disk_high", !std::isnan(dp) && dp >= 90);
                             x.pct("inodes_pct", share(t.InodesUsed, t.InodesTotal));
                             return x.take();
                           }));
  // Extensions and triggers belong to one database, so these keys exist just when opt.db names
  // one.
  if (!opt.db.empty()) {
    auto none = [](const auto&, const auto&) { return false; };
    o.set("extensions", sortedList(
                            m.Extensions, none,
                            [](const statora::Extension& e) {
                              Obj x;
                              x.s("name", e.Name).s("installed", e.InstalledVersion).s("default", e.DefaultVersion);
                              x.s("comment", e.Comment);
                              // Compares the version texts for equality, not order, so any
                              // difference from a known default marks the extension.
                              x.b("outdated", !e.DefaultVersion.empty() && e.InstalledVersion != e.DefaultVersion);
                              return x.take();
                            },
                            ofDB));
    o.set("disabled_triggers", sortedList(
                                   m.DisabledTriggers, none,
                                   [](const statora::Trigger& t) {
                                     Obj x;
                                     x.s("name", t.Name).s("table", t.SchemaName + "." + t.TableName);
                                     x.s("proc", t.ProcName);
                                     return x.take();
                                   },
                                   ofDB));
    // Adds the figures of the chosen database. If the report has none of that name, "database"
    // stays unset.
    for (const auto& d : m.Databases) {
      if (d.Name != opt.db) continue;
      o.set("database", dbData(d));
      break;
    }
  }
  return o.take();
}

}  // namespace vantreld::pages
