// Evaluation of a server's alerting rules against one report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/alerts.h"
#include "statora/model.h"

namespace vantreld {

// Rule types, unit codes and status values are named in api/codes/rules.h.

// Unit codes Plain..TiB (byte factors) and Seconds..Days (time factors in seconds).
std::optional<double> byteFactor(int64_t unit);
std::optional<double> timeFactor(int64_t unit);
// "bytes", "KiB", ... for Bytes..TiB and "seconds" ... "days" for Seconds..Days; empty otherwise.
std::string_view byteUnitName(int64_t unit);
std::string_view timeUnitName(int64_t unit);

// Converts toward zero to a signed 64-bit integer, saturating at the ends of
// the range (NaN gives the largest value, which no integer exceeds).
int64_t truncToInt64(double x);

// Does an object of this name pass the filter (absent: yes)?
bool matchFilter(std::string_view name, const std::optional<api::Filter>& f);
// Does this table pass the filter (absent: yes)?
bool matchTableFilter(const statora::Table& t, const std::optional<api::Filter>& f);

// The new alert status: version 1 and one non-empty list per rule, in order.
api::AlertStatus checkRules(const statora::Model& m, const api::AlertSettings& s);

// Unicode-aware lower case of UTF-8 text (bytes that are not UTF-8 stay).
std::string lowerText(std::string_view s);

}  // namespace vantreld
