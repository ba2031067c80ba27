// Cron expressions and the times they give.
//
// An expression has six fields separated by white space: seconds, minutes,
// hours, day of month, month, day of week; the day of week may be left out.
// A field is a list ("," separated) of "*", "?", a number or name, or a
// range "a-b", each optionally with a step "/n" ("a/n" runs from a to the
// field's maximum). Months take the names jan..dec, days of week sun..sat
// (0 = Sunday), in any letter case. When both day fields are restricted a
// day matches either of them; otherwise it must match both. Instead of the
// fields a descriptor may stand: "@yearly" ("@annually"), "@monthly",
// "@weekly", "@daily" ("@midnight"), "@hourly", or "@every <duration>"
// ("90s", "1h30m", "1.5h"; whole seconds, at least one).
//
// Times are evaluated in the process's local time zone. On the day the
// clocks go forward a time that does not exist runs once, at the first
// instant after the gap; on the day they go back a repeated time runs once,
// at its first occurrence.
//
// Schedules are immutable and safe to use from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace util::cron {

using Seconds = std::chrono::sys_seconds;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first time strictly after t that the schedule gives, or nothing
  // when there is none within the next eight years.
  virtual std::optional<Seconds> Next(Seconds t) const = 0;
};

// Parses an expression; the error names the part that is wrong.
util::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

}  // namespace util::cron
