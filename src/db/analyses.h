// Report analyses: statement history, diagnostics and top-k tables over a
// server's latest report and its time series, and the report-time lookups
// they share: their part of MainDB and its records. The records are plain
// values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/webv1.h"
#include "db/pq.h"
#include "db/storage.h"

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

// The report analyses. Reads only; a server slug is the name of an own
// server or the identifier of a share the user received under a verified
// address; an unknown slug gives ErrNoRows.
class AnalysisDB : public virtual StorageCore {
 public:
  // The first stored report time in [notBefore, notBefore + 1 h] and the last
  // in [notAfter - 1 h, notAfter] of a series; the first need not precede
  // the last.
  util::Result<std::pair<TimePoint, TimePoint>> getTimestamps(int64_t seriesID, TimePoint notBefore,
                                                              TimePoint notAfter);
  // The values of a server's series (qualifier, metric) at exactly t1 and t2;
  // ErrNoRows when the series or a sample is missing.
  util::Result<std::pair<double, double>> getMetricValuesAt(TimePoint t1, TimePoint t2, int64_t serverID,
                                                            const std::string& qualifier, int metricID);
  // Calls, total time and rows of each statement of a database between the
  // stored reports nearest to from and to (Unix seconds).
  util::Result<TimeRangeStmts> GetTimeRangeStmts(int64_t userID, const std::string& slug, const std::string& dbName,
                                                 int64_t from, int64_t to);
  // Deadlocks (summed over the databases), highest memory use and load of
  // the last 24 hours.
  util::Result<DiagInfo> GetDiagInfo(int64_t userID, const std::string& slug,
                                     const std::vector<std::string>& dbNames);
  // Tables or indexes of one database by growth over the last 7 days,
  // sorted and cut; the entries also when an error ended the work.
  std::pair<api::WRespTopK, util::Error> TopK(int64_t userID, const api::WReqTopK& req);
};

namespace stmt {
extern Stmt serverGetIDFromNameOrSlug;  // also run by lock information
}  // namespace stmt

}  // namespace db
