// Report analyses: statement history, diagnostics and top-k tables over a
// server's latest report and its time series, and the report-time lookups
// they share. The methods are MainDB's (maindb.h); this header holds their
// records. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "api/webv1.h"

namespace db {

// Per-statement differences of one database between two report times.
struct TimeRangeStmts {
  int64_t From = 0;  // Unix seconds: the report times actually used
  int64_t To = 0;
  std::vector<api::StmtInfo> Stmts;
};

// Figures of the last 24 hours; each is -1 when there is no data.
struct DiagInfo {
  int64_t Deadlocks = -1;
  int64_t MaxMemUsed = -1;  // bytes
  double MaxLoadAvg = -1;
  bool operator==(const DiagInfo&) const = default;
};

}  // namespace db
