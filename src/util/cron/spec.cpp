/*
 * Parses cron expressions and works out when they next fire. Parse splits the text into words and
 * gives either a fixed interval for @every or a FieldSchedule, whose six fields are bit sets
 * filled by parseField. FieldSchedule searches on the wall clock: Next converts the instant to
 * local seconds, nextLocal finds the next matching wall time, and fromLocal turns that back into
 * an instant, settling repeated and skipped hours. Local time is the process's time zone as
 * localtime_r sees it.
 */
#include "util/cron/spec.h"

#include <time.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "util/strings.h"

namespace util::cron {

namespace {

using namespace std::chrono;

// ---- Local time: seconds since 1970-01-01 00:00:00 on the wall clock.

int64_t utcOffset(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

int64_t toLocal(int64_t t) { return t + utcOffset(t); }

// The instant a wall-clock time stands for: the earliest one when the time
// occurs twice, the end of the gap when it does not occur at all.
int64_t fromLocal(int64_t local) {
  // The wall time is looked up as if it were UTC, which is off by the offset itself; asking a day
  // either side as well gives the offsets before and after a nearby change.
  std::array<int64_t, 3> offs = {utcOffset(local - 86400), utcOffset(local), utcOffset(local + 86400)};
  int64_t best = 0;
  bool found = false;
  int64_t lo = offs[0], hi = offs[0];
  for (int64_t o : offs) {
    lo = std::min(lo, o);
    hi = std::max(hi, o);
    int64_t t = local - o;
    // An offset counts only if it holds at the instant it leads to. When 02:30 occurs twice, at
    // offsets 7200 and 3600, the candidates are 00:30 and 01:30 UTC; both hold and the earlier one
    // wins.
    if (utcOffset(t) == o && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  if (found) return best;
  // In a gap: the clocks jumped from before `local` to after it somewhere in
  // [local - hi, local - lo]. Find the first instant on the new offset.
  int64_t a = local - hi, b = local - lo;
  // Bisects with the old offset at a and the new one at b. For 02:30 skipped by a change from 3600
  // to 7200 at 01:00 UTC, a is 00:30 UTC, b starts at 01:30 UTC and ends at 01:00 UTC, which is
  // 03:00 on the clock.
  const int64_t before = utcOffset(a);
  while (a + 1 < b) {
    int64_t m = a + (b - a) / 2;
    if (utcOffset(m) == before) {
      a = m;
    } else {
      b = m;
    }
  }
  return b;
}

struct Civil {
  int y;
  unsigned mon, d, h, min, s, wday;
};

Civil split(int64_t local) {
  // Division truncates toward zero, so negative times are rounded down by hand: -1 gives day -1
  // and second 86399, the last second of 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  sys_days sd{std::chrono::days{days}};
  year_month_day ymd{sd};
  weekday wd{sd};
  return Civil{int(ymd.year()),  unsigned(ymd.month()), unsigned(ymd.day()), unsigned(secs / 3600),
               unsigned(secs / 60 % 60), unsigned(secs % 60), wd.c_encoding()};
}

int64_t join(int y, unsigned mon, unsigned d, unsigned h = 0, unsigned min = 0, unsigned s = 0) {
  sys_days sd{year{y} / month{mon} / day{d}};
  return int64_t(sd.time_since_epoch().count()) * 86400 + h * 3600 + min * 60 + s;
}

// ---- Field schedules.

struct Bounds {
  unsigned min, max;
  const char* const* names;  // names of min, min + 1, ...; nullptr for none
  const char* what;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr, "seconds"};
constexpr Bounds kMinutes{0, 59, nullptr, "minutes"};
constexpr Bounds kHours{0, 23, nullptr, "hours"};
constexpr Bounds kDom{1, 31, nullptr, "day of month"};
constexpr Bounds kMonths{1, 12, kMonthNames, "month"};
constexpr Bounds kDow{0, 6, kDayNames, "day of week"};

struct Field {
  uint64_t bits = 0;
  bool any = false;  // "*" or "?" without a step: no restriction
  bool has(unsigned v) const { return bits >> v & 1; }
};

util::Result<unsigned> number(std::string_view s, const Bounds& b) {
  if (b.names) {
    for (unsigned i = 0; i <= b.max - b.min; ++i)
      if (util::iequals(s, b.names[i])) return b.min + i;
  }
  // Four characters keep v at 9999 or less, so it cannot overflow. The field's range is checked in
  // parseRange.
  if (s.empty() || s.size() > 4) return util::errorf("bad {} value '{}'", b.what, s);
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return util::errorf("bad {} value '{}'", b.what, s);
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

util::Error parseRange(std::string_view r, const Bounds& b, Field& f) {
  std::string_view expr = r, stepText;
  bool stepped = false;
  if (size_t p = r.find('/'); p != std::string_view::npos) {
    expr = r.substr(0, p);
    stepText = r.substr(p + 1);
    stepped = true;
  }
  unsigned lo, hi, step = 1;
  bool star = false;
  if (expr == "*" || expr == "?") {
    lo = b.min;
    hi = b.max;
    star = true;
  } else {
    size_t dash = expr.find('-');
    auto a = number(expr.substr(0, dash), b);
    if (!a.ok()) return a.error();
    lo = *a;
    if (dash != std::string_view::npos) {
      auto z = number(expr.substr(dash + 1), b);
      if (!z.ok()) return z.error();
      hi = *z;
    } else {
      // A single value with a step runs to the top of the field: '5/15' in minutes gives 5, 20, 35
      // and 50.
      hi = stepped ? b.max : lo;
    }
  }
  if (stepped) {
    Bounds sb{1, 1u << 16, nullptr, b.what};
    auto s = number(stepText, sb);
    if (!s.ok()) return util::errorf("bad {} step in '{}'", b.what, r);
    step = *s;
    if (step == 0) return util::errorf("bad {} step in '{}'", b.what, r);
  }
  // Must come before the loop below: a shift by 64 or more is undefined.
  if (lo < b.min || hi > b.max) return util::errorf("{} out of range {}-{} in '{}'", b.what, b.min, b.max, r);
  if (lo > hi) return util::errorf("{} range start above its end in '{}'", b.what, r);
  for (unsigned v = lo; v <= hi; v += step) f.bits |= uint64_t(1) << v;
  if (star && step == 1) f.any = true;
  return {};
}

util::Result<Field> parseField(std::string_view s, const Bounds& b) {
  Field f;
  while (true) {
    // An empty part, as in '1,,2' or after a trailing comma, reaches number as an empty string and
    // fails.
    size_t comma = s.find(',');
    if (auto e = parseRange(s.substr(0, comma), b, f); !e.ok()) return e;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return f;
}

// Covers 29 February, whose dates lie 8 years apart around a century year such as 1900, and bounds
// the search for dates that never come, such as 30 February.
constexpr int kSearchYears = 8;

class FieldSchedule final : public Schedule {
 public:
  Field second, minute, hour, dom, month, dow;

  std::optional<Seconds> Next(Seconds t) const override {
    const int64_t at = t.time_since_epoch().count();
    int64_t local = toLocal(at);
    while (true) {
      auto c = nextLocal(local);
      if (!c) return std::nullopt;
      // A skipped time maps to the end of the gap, so several times inside one gap give a single
      // run.
      int64_t abs = fromLocal(*c);
      // A time of a repeated hour met again on its second pass already ran.
      if (abs > at) return Seconds{seconds{abs}};
      // At 02:15 on the second pass, 02:30 maps back to the first pass and is not after at. The
      // search goes on from 02:30, so local grows each round and the loop ends.
      local = *c;
    }
  }

 private:
  bool dayMatches(const Civil& c) const {
    bool d = dom.has(c.d), w = dow.has(c.wday);
    // A star in one day field leaves the decision to the other; with both restricted either is
    // enough: '0 0 0 13 * 5' fires on every 13th and on every Friday.
    if (dom.any || dow.any) return d && w;
    return d || w;
  }

  // The first wall-clock time after `local` that the fields match.
  std::optional<int64_t> nextLocal(int64_t local) const {
    int64_t t = local + 1;
    const int lastYear = split(t).y + kSearchYears;
    while (true) {
      // Each jump lands on the start of the next month, day, hour or minute and the checks restart
      // from the month, as the jump may carry into a larger unit. Looking for 04:00:00 from
      // 23:10:05 goes to 00:00:00 of the next day, then hour by hour to 04:00:00.
      Civil c = split(t);
      if (c.y > lastYear) return std::nullopt;
      if (!month.has(c.mon)) {
        t = c.mon == 12 ? join(c.y + 1, 1, 1) : join(c.y, c.mon + 1, 1);
      } else if (!dayMatches(c)) {
        t = join(c.y, c.mon, c.d) + 86400;
      } else if (!hour.has(c.h)) {
        t = join(c.y, c.mon, c.d, c.h) + 3600;
      } else if (!minute.has(c.min)) {
        t = join(c.y, c.mon, c.d, c.h, c.min) + 60;
      } else if (!second.has(c.s)) {
        t += 1;
      } else {
        return t;
      }
    }
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(int64_t secs) : secs_(secs) {}
  // Counts from the time given, not from a clock boundary; local time plays no part.
  std::optional<Seconds> Next(Seconds t) const override { return t + seconds{secs_}; }

 private:
  int64_t secs_;
};

// A duration such as "90s", "1h30m", "1.5h" or "500ms", in nanoseconds.
util::Result<long double> parseDuration(std::string_view s) {
  static const struct {
    std::string_view unit;
    long double ns;
  } units[] = {{"ns", 1},           {"us", 1e3},   {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
               {"ms", 1e6},         {"s", 1e9},    {"m", 60e9},        {"h", 3600e9}};
  auto bad = util::errorf("bad duration '{}'", s);
  if (s.empty()) return bad;
  long double total = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    if (n == 0 || rest.substr(0, n) == ".") return bad;
    std::string num(rest.substr(0, n));
    // std::stold would stop at the second dot and take '1.2.3' as 1.2, so such text is refused
    // first.
    if (num.find('.') != num.rfind('.')) return bad;
    rest.remove_prefix(n);
    size_t u = 0;
    while (u < rest.size() && !((rest[u] >= '0' && rest[u] <= '9') || rest[u] == '.')) ++u;
    // The unit runs to the next digit or dot, so '1h30m' adds 3600e9 and 1800e9 to make 5400e9. A
    // missing unit, as in '90', matches no entry and fails.
    std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    bool known = false;
    for (const auto& x : units) {
      if (x.unit == unit) {
        total += std::stold(num) * x.ns;
        known = true;
        break;
      }
    }
    if (!known) return bad;
  }
  return total;
}

util::Result<std::shared_ptr<const Schedule>> fromFields(const std::string& a, const std::string& b,
                                                         const std::string& c, const std::string& d,
                                                         const std::string& e, const std::string& f) {
  auto s = std::make_shared<FieldSchedule>();
  struct {
    const std::string& text;
    const Bounds& b;
    Field& out;
  } parts[] = {{a, kSeconds, s->second}, {b, kMinutes, s->minute}, {c, kHours, s->hour},
               {d, kDom, s->dom},        {e, kMonths, s->month},   {f, kDow, s->dow}};
  for (auto& p : parts) {
    auto r = parseField(p.text, p.b);
    if (!r.ok()) return r.error();
    p.out = *r;
  }
  return std::shared_ptr<const Schedule>(s);
}

}  // namespace

util::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  std::vector<std::string> fields;
  {
    std::string_view s = util::trimSpace(spec);
    while (!s.empty()) {
      size_t e = s.find_first_of(" \t\n\r\v\f");
      fields.emplace_back(s.substr(0, e));
      if (e == std::string_view::npos) break;
      s = util::trimSpace(s.substr(e));
    }
  }
  if (fields.empty()) return util::Error("empty cron expression");

  if (fields[0][0] == '@') {
    const std::string& d = fields[0];
    if (d == "@every") {
      if (fields.size() != 2) return util::errorf("@every needs one duration: '{}'", spec);
      auto ns = parseDuration(fields[1]);
      if (!ns.ok()) return ns.error();
      if (*ns <= 0) return util::errorf("@every needs a duration above zero: '{}'", fields[1]);
      // Whole seconds only: '1.5s' becomes 1, and '500ms' becomes 0, which is raised to 1 below.
      // The limit check keeps the conversion to int64_t in range.
      long double secs = std::floor(*ns / 1e9L);
      if (secs > 100.0L * 365 * 86400) return util::errorf("@every duration too long: '{}'", fields[1]);
      return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(std::max<int64_t>(1, int64_t(secs))));
    }
    if (fields.size() != 1) return util::errorf("unexpected text after descriptor '{}'", d);
    static const struct {
      const char* name;
      const char* fields[6];
    } descriptors[] = {
        {"@yearly", {"0", "0", "0", "1", "1", "*"}},  {"@annually", {"0", "0", "0", "1", "1", "*"}},
        {"@monthly", {"0", "0", "0", "1", "*", "*"}}, {"@weekly", {"0", "0", "0", "*", "*", "0"}},
        {"@daily", {"0", "0", "0", "*", "*", "*"}},   {"@midnight", {"0", "0", "0", "*", "*", "*"}},
        {"@hourly", {"0", "0", "*", "*", "*", "*"}},
    };
    for (const auto& x : descriptors) {
      if (d == x.name)
        return fromFields(x.fields[0], x.fields[1], x.fields[2], x.fields[3], x.fields[4], x.fields[5]);
    }
    return util::errorf("unrecognized descriptor '{}'", d);
  }

  if (fields.size() < 5 || fields.size() > 6)
    return util::errorf("expected 5 to 6 fields, found {}: '{}'", fields.size(), util::trimSpace(spec));
  // Five fields also start with the second; the one left out is the day of week. '0 30 4 1 *'
  // means 04:30:00 on the first of each month.
  if (fields.size() == 5) fields.push_back("*");
  return fromFields(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

}  // namespace util::cron
