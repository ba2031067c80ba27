// Storage of a server's alerting settings, its last alert status with the
// problem count, and its change-alert settings (JSON columns of servers).
// The MainDB methods themselves are declared in maindb.h; this header holds
// what they share with their callers.
#pragma once

#include <cstdint>

#include "api/alerts.h"
#include "util/result.h"

namespace db {

// "rule not found": a rule index outside the rule list.
extern const util::ErrorKind ErrRuleNotFound;

// The number of results with status 1 over all lists of the status.
int64_t getProblemCount(const api::AlertStatus& st);

}  // namespace db
