// The server's lock, configuration, alert, change-alert, diagnostics and
// top-k pages, behind the login, under "/server/{slug}".
// Page handlers over the page context (page.h); the route table of webUI
// mounts them:
//   handleServerLocks         ".../locks"     (query "t": an earlier time, Unix seconds)
//   handleServerConfig        ".../config"
//   handleServerAlerts        ".../alerts"
//   handleServerChangeAlerts  ".../chalerts"
//   handleServerDiag          ".../diag"
//   handleServerTopk          ".../topk"
// The diagnostics figures are a pure function of the report and the
// figures of the last 24 hours (diagnose), safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/analyses.h"
#include "statora/model.h"
#include "vantreld/web/pages/page.h"

namespace vantreld::pages {

void handleServerLocks(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerConfig(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerAlerts(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerChangeAlerts(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerDiag(const PageContext& c, const util::web::Request& r, util::web::Response& w);
void handleServerTopk(const PageContext& c, const util::web::Request& r, util::web::Response& w);

// The figures of the diagnostics page; whole numbers unless said, -1 (or
// empty, or 0 for the percentages) where there is no data.
struct dataServerDiag {
  double TableBloatPct = 0;     // table bloat in percent of the table size
  std::string TableBloatBytes;  // fmtBytes of the table bloat
  double IndexBloatPct = 0;
  std::string IndexBloatBytes;
  int64_t InactiveRS = 0;  // replication slots not active
  int64_t DisabledTC = 0;  // disabled triggers
  int64_t NoVacuum = -1;   // tables not vacuumed for 7 days
  int64_t NoAnalyze = -1;  // tables not analyzed for 7 days
  int64_t TxTooLong = -1;  // backends with a transaction open over 300 s
  int64_t UnusedIdx = 0;   // indexes never scanned
  int64_t DiskFree = -1;   // 2: a disk at least 80 % used; 1: at least 70 %; 0: below
  int64_t Deadlocks = -1;  // in the last 24 hours
  std::string MaxMemUsed;  // fmtBytes of the highest memory use
  double MaxMemUsedPct = 0;  // of the report's total memory
  double MaxLoadAvg = -1;
  bool WarnLoadAvg = false;  // the highest load average exceeds the cores
  bool operator==(const dataServerDiag&) const = default;
};

// The diagnostics of a report (before trimming) with the figures of the
// last 24 hours.
dataServerDiag diagnose(const statora::Model& m, const db::DiagInfo& recent);

// The "t" parameter of the locks page: a signed decimal, saturated at the
// 64-bit limits; 0 when it is absent or not a number.
int64_t parseUnixParam(std::string_view s);

}  // namespace vantreld::pages
