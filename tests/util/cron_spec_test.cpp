/*
 * Checks the cron expression parser with tables of text: a row gives an expression and either the
 * instant that should follow a starting instant or the exact error message. Instants are written
 * with their offset; `at` turns them into absolute seconds without looking at the local zone,
 * while `local` goes the other way through the zone in force. `Zone` sets that zone for the whole
 * process, so it has to be alive while `Next` and `local` run. The whole-day test feeds each
 * result back into `Next` and counts the runs.
 */
#include "util/cron/spec.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using util::cron::Seconds;

// "2026-03-29T01:59:59+01:00" as an instant.
Seconds at(const std::string& s) {
  int y, mo, d, h, mi, se, oh, om;
  char sign;
  // Nine conversions are expected: six date and time numbers, the sign as a character, and the
  // hours and minutes of the offset. Reading the sign separately keeps it valid for both offset
  // parts, so "-05:30" is minus 19800 seconds.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &se, &sign, &oh, &om) != 9)
    ADD_FAILURE() << "bad time " << s;
  using namespace std::chrono;
  // Pure calendar arithmetic, independent of TZ, so an expected instant cannot shift with the zone
  // a case has set.
  sys_days day{year{y} / month(unsigned(mo)) / std::chrono::day(unsigned(d))};
  int off = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  // Local time is UTC plus the offset, so the offset is subtracted. For 01:59:59+01:00 the sum is
  // 7199 - 3600 = 3599 seconds after midnight, which is 00:59:59 UTC.
  return Seconds{day.time_since_epoch()} + seconds{h * 3600 + mi * 60 + se - off};
}

// An instant as local time with its offset, in the form `at` reads.
std::string local(Seconds t) {
  time_t tt = t.time_since_epoch().count();
  struct tm tm {};
  // Converts with the process zone, the one the last `Zone` loaded through tzset.
  localtime_r(&tt, &tm);
  char buf[64];
  // Seconds east of UTC, with daylight saving included for this very instant. It is what tells the
  // two passes of a repeated hour apart: 02:30+02:00 and 02:30+01:00.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is already kept in `sign`; without this, both the division and the remainder below
  // would come out negative. New York in winter has -18000, which prints as '-', 05, 00.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, off / 60 % 60);
  return buf;
}

// Holds the process in one time zone for a scope. TZ and the tables loaded from it are shared by
// the whole process, and the destructor goes back to UTC, not to the former value, so scopes
// should follow one another and not nest.
class Zone {
 public:
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // A changed TZ variable alone is not enough: localtime_r need not read it again, so the tables
    // are reloaded here.
    tzset();
  }
  ~Zone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// One row of the table for `Next`. `from` is itself excluded: "30 * * * *" asked at 10:00:30 gives
// 10:01:30. `want` is compared as text, offset included, so a result in the wrong pass of a
// repeated hour fails even though its clock reading is right.
struct NextCase {
  const char* zone;
  const char* spec;
  const char* from;
  const char* want;  // "" when the expression gives no time
};

const NextCase kNext[] = {
    // Fields, lists, ranges, steps, names, "*" and "?".
    {"UTC", "* * * * * *", "2026-12-18T10:00:00+00:00", "2026-12-18T10:00:01+00:00"},
    {"UTC", "? ? ? ? ? ?", "2026-12-31T23:59:59+00:00", "2027-01-01T00:00:00+00:00"},
    {"UTC", "*/15 * * * * *", "2026-06-30T23:59:50+00:00", "2026-07-01T00:00:00+00:00"},
    {"UTC", "0 5-20/5 * * * *", "2026-12-18T10:20:00+00:00", "2026-12-18T11:05:00+00:00"},
    {"UTC", "10/20 * * * * *", "2026-12-18T10:00:31+00:00", "2026-12-18T10:00:50+00:00"},
    {"UTC", "0 0 8,12,18 * JAN,Jul *", "2026-02-01T00:00:00+00:00", "2026-07-01T08:00:00+00:00"},
    {"UTC", "0 30 9 * * mon-fri", "2026-12-18T10:00:00+00:00", "2026-12-21T09:30:00+00:00"},
    {"UTC", "0 30 9 * * 1-5", "2026-12-18T09:29:59+00:00", "2026-12-18T09:30:00+00:00"},
    // Five fields: seconds to month, any day of week.
    {"UTC", "0 0 12 1 jan", "2026-06-01T00:00:00+00:00", "2027-01-01T12:00:00+00:00"},
    {"UTC", "30 * * * *", "2026-12-18T10:00:30+00:00", "2026-12-18T10:01:30+00:00"},
    // Both day fields restricted: either matches; one of them "*": both must.
    {"UTC", "0 0 0 13 * fri", "2027-01-09T00:00:00+00:00", "2027-01-13T00:00:00+00:00"},
    {"UTC", "0 0 0 13 * fri", "2026-12-18T00:00:00+00:00", "2026-12-25T00:00:00+00:00"},
    {"UTC", "0 0 0 */1 * mon", "2026-12-18T00:00:00+00:00", "2026-12-21T00:00:00+00:00"},
    {"UTC", "0 0 0 */2 * mon", "2026-12-18T00:00:00+00:00", "2026-12-19T00:00:00+00:00"},
    {"UTC", "0 0 0 ? * sun", "2026-12-18T00:00:00+00:00", "2026-12-20T00:00:00+00:00"},
    // Leap days and month ends.
    {"UTC", "0 0 0 29 2 *", "2026-01-01T00:00:00+00:00", "2028-02-29T00:00:00+00:00"},
    {"UTC", "0 0 0 29 feb *", "2028-02-29T00:00:00+00:00", "2032-02-29T00:00:00+00:00"},
    {"UTC", "0 0 12 31 * *", "2026-04-01T00:00:00+00:00", "2026-05-31T12:00:00+00:00"},
    {"UTC", "0 0 0 30 * *", "2027-01-30T00:00:00+00:00", "2027-03-30T00:00:00+00:00"},
    {"UTC", "59 59 23 31 12 *", "2026-12-31T23:59:59+00:00", "2027-12-31T23:59:59+00:00"},
    {"UTC", "0 0 0 30 2 *", "2026-01-01T00:00:00+00:00", ""},
    // Descriptors.
    {"UTC", "@yearly", "2026-12-18T10:00:00+00:00", "2027-01-01T00:00:00+00:00"},
    {"UTC", "@annually", "2027-01-01T00:00:00+00:00", "2028-01-01T00:00:00+00:00"},
    {"UTC", "@monthly", "2026-02-15T00:00:00+00:00", "2026-03-01T00:00:00+00:00"},
    {"UTC", "@weekly", "2026-12-18T10:00:00+00:00", "2026-12-20T00:00:00+00:00"},
    {"UTC", "@daily", "2026-12-18T10:00:00+00:00", "2026-12-19T00:00:00+00:00"},
    {"UTC", "@midnight", "2026-12-18T00:00:00+00:00", "2026-12-19T00:00:00+00:00"},
    {"UTC", "@hourly", "2026-12-18T10:00:00+00:00", "2026-12-18T11:00:00+00:00"},
    {"UTC", "@every 90s", "2026-12-18T10:00:00+00:00", "2026-12-18T10:01:30+00:00"},
    {"UTC", "@every 1h30m", "2026-12-18T10:00:00+00:00", "2026-12-18T11:30:00+00:00"},
    {"UTC", "@every 1.5s", "2026-12-18T10:00:00+00:00", "2026-12-18T10:00:01+00:00"},
    {"UTC", "@every 300ms", "2026-12-18T10:00:00+00:00", "2026-12-18T10:00:01+00:00"},
    {"UTC", "  @every   2m  ", "2026-12-18T10:00:00+00:00", "2026-12-18T10:02:00+00:00"},
    // The local zone: Berlin goes forward on 2026-03-29 at 02:00 and back
    // on 2026-10-25 at 03:00. A skipped time runs once, at the end of the
    // gap; a repeated time once, at its first occurrence.
    {"Europe/Berlin", "0 0 2 * * *", "2026-01-10T12:00:00+01:00", "2026-01-11T02:00:00+01:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2026-03-28T03:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"},
    {"Europe/Berlin", "0 */15 * * * *", "2026-03-29T01:50:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "0 */15 * * * *", "2026-03-29T03:00:00+02:00", "2026-03-29T03:15:00+02:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2026-10-24T12:00:00+02:00", "2026-10-25T02:30:00+02:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},
    {"Europe/Berlin", "0 */30 * * * *", "2026-10-25T02:30:00+02:00", "2026-10-25T03:00:00+01:00"},
    {"Europe/Berlin", "0 */30 * * * *", "2026-10-25T02:10:00+01:00", "2026-10-25T03:00:00+01:00"},
    {"Europe/Berlin", "@daily", "2026-10-25T00:00:00+02:00", "2026-10-26T00:00:00+01:00"},
    {"Europe/Berlin", "@every 90s", "2026-03-29T01:59:00+01:00", "2026-03-29T03:00:30+02:00"},
    // New York goes forward on 2026-03-08 at 02:00 and back on 2026-11-01
    // at 02:00.
    {"America/New_York", "0 30 2 * * *", "2026-03-07T12:00:00-05:00", "2026-03-08T03:00:00-04:00"},
    {"America/New_York", "0 30 2 * * *", "2026-03-08T03:00:00-04:00", "2026-03-09T02:30:00-04:00"},
    {"America/New_York", "0 30 1 * * *", "2026-10-31T12:00:00-04:00", "2026-11-01T01:30:00-04:00"},
    {"America/New_York", "0 30 1 * * *", "2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"},
    {"America/New_York", "0 0 * * * *", "2026-11-01T00:30:00-04:00", "2026-11-01T01:00:00-04:00"},
    {"America/New_York", "0 0 * * * *", "2026-11-01T01:00:00-04:00", "2026-11-01T02:00:00-05:00"},
    {"America/New_York", "0 0 * * * *", "2026-11-01T01:20:00-05:00", "2026-11-01T02:00:00-05:00"},
};

TEST(CronSpec, NextTimes) {
  for (const auto& c : kNext) {
    // Set anew for each row and undone at the end of each pass, also when the ASSERT below leaves
    // the test early.
    Zone z(c.zone);
    auto s = util::cron::Parse(c.spec);
    // Has to stop the test, not just record a failure, because the result is dereferenced next.
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.error().message();
    auto next = (*s)->Next(at(c.from));
    // An expression without a next time, such as 30 February, becomes the empty string, so those
    // rows go through the same comparison as the others.
    std::string got = next ? local(*next) : "";
    EXPECT_EQ(got, c.want) << c.zone << " '" << c.spec << "' from " << c.from;
  }
}

// Runs of a whole day across a change of the clocks: every wall-clock time
// of the schedule comes exactly once, in order.
TEST(CronSpec, QuarterHoursAcrossClockChanges) {
  // The window excludes `from` and includes `to`, so an ordinary day has 96 quarter hours: 00:15
  // up to the midnight that ends it. In the Berlin spring case there are 7 runs up to 01:45, 84
  // from 03:00 to 23:45 and the closing midnight, 92 in all.
  struct Case {
    const char* zone;
    const char* from;
    const char* to;
    int runs;
  } cases[] = {
      // 02:00 to 02:45 do not exist: they run with 03:00, at the end of the
      // gap, once.
      {"Europe/Berlin", "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00", 24 * 4 - 4},
      // 25 hours of time but each wall-clock quarter only once.
      {"Europe/Berlin", "2026-10-25T00:00:00+02:00", "2026-10-26T00:00:00+01:00", 24 * 4},
      {"America/New_York", "2026-11-01T00:00:00-04:00", "2026-11-02T00:00:00-05:00", 24 * 4},
  };
  for (const auto& c : cases) {
    Zone z(c.zone);
    auto s = util::cron::Parse("0 */15 * * * *");
    ASSERT_TRUE(s.ok());
    Seconds t = at(c.from), end = at(c.to);
    int runs = 0;
    while (true) {
      auto n = (*s)->Next(t);
      // Ends the test when there is no next time, before the value is used.
      ASSERT_TRUE(n);
      // Strict progress is also what lets the loop end: a `Next` that returned its own argument
      // would keep it going forever.
      ASSERT_GT(*n, t);
      // Uses > and not >=, so that the run at the closing midnight is counted; the expected
      // numbers depend on it.
      if (*n > end) break;
      t = *n;
      ++runs;
    }
    EXPECT_EQ(runs, c.runs) << c.zone << " " << c.from;
  }
}

// Compares whole messages, since the wording shows which check refused the expression. A few are
// less obvious. "mon-sun" is a reversed range because Sunday is 0, so it reads as 1-0. "-5" is a
// range with an empty start, "jan-" one with an empty end, and "1,,2" has an empty list item; all
// three report the empty value ''. Month names may be in any case, as the "JAN,Jul" row above
// shows, but descriptors may not: "@Daily" is unknown.
TEST(CronSpec, InvalidExpressions) {
  struct Case {
    const char* spec;
    const char* err;
  } cases[] = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"* * * *", "expected 5 to 6 fields, found 4: '* * * *'"},
      {"* * * * * * *", "expected 5 to 6 fields, found 7: '* * * * * * *'"},
      {"60 * * * * *", "seconds out of range 0-59 in '60'"},
      {"* 0-60 * * * *", "minutes out of range 0-59 in '0-60'"},
      {"* * 24 * * *", "hours out of range 0-23 in '24'"},
      {"* * * 0 * *", "day of month out of range 1-31 in '0'"},
      {"* * * 32 * *", "day of month out of range 1-31 in '32'"},
      {"* * * * 13 *", "month out of range 1-12 in '13'"},
      {"* * * * * 7", "day of week out of range 0-6 in '7'"},
      {"* * * * foo *", "bad month value 'foo'"},
      {"* * * * * mon-sun", "day of week range start above its end in 'mon-sun'"},
      {"* * * * mon *", "bad month value 'mon'"},
      {"* * * * * jan", "bad day of week value 'jan'"},
      {"5-1 * * * * *", "seconds range start above its end in '5-1'"},
      {"*/0 * * * * *", "bad seconds step in '*/0'"},
      {"*/x * * * * *", "bad seconds step in '*/x'"},
      {"1,,2 * * * * *", "bad seconds value ''"},
      {"-5 * * * * *", "bad seconds value ''"},
      {"* * * * jan- *", "bad month value ''"},
      {"* * * * * *,", "bad day of week value ''"},
      {"1.5 * * * * *", "bad seconds value '1.5'"},
      {"@every", "@every needs one duration: '@every'"},
      {"@every 1m 2s", "@every needs one duration: '@every 1m 2s'"},
      {"@every 0s", "@every needs a duration above zero: '0s'"},
      {"@every 5x", "bad duration '5x'"},
      {"@every 90", "bad duration '90'"},
      {"@every s", "bad duration 's'"},
      {"@every 1..5s", "bad duration '1..5s'"},
      {"@fortnightly", "unrecognized descriptor '@fortnightly'"},
      {"@Daily", "unrecognized descriptor '@Daily'"},
      {"@daily 5", "unexpected text after descriptor '@daily'"},
  };
  for (const auto& c : cases) {
    auto s = util::cron::Parse(c.spec);
    // Stops here if the expression parsed, because there would be no error to read below.
    ASSERT_FALSE(s.ok()) << "'" << c.spec << "' parsed";
    EXPECT_EQ(s.error().message(), c.err) << "'" << c.spec << "'";
  }
}

}  // namespace
