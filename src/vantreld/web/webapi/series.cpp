/*
 * Reads chart and statement data from storage under the caller's id and moves it into the response
 * records. Each operation refuses a caller without a login first, then makes its storage calls in
 * the request's own thread.
 */
#include "vantreld/web/webapi/series.h"

#include <chrono>

#include "util/log.h"
#include "vantreld/alerting/alerting.h"

namespace vantreld::webapi {

using namespace api;

std::pair<WRespQueryTS, int> QueryTS(const ApiContext& c, const util::web::Request& r, WReqQueryTS req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return {WRespQueryTS{}, 403};
  const auto start = std::chrono::steady_clock::now();
  WRespQueryTS resp;
  // Series are read one by one and appended in request order, so Data[i] belongs to Series[i]. The
  // first failure ends the loop with 500, and the series read so far go back with it.
  for (const auto& s : req.Series) {
    auto points = c.db->QueryTimeseries(uid, s.Server, s.Qualifier, static_cast<int>(s.Metric), req.From, req.To);
    if (!points.ok()) return {std::move(resp), 500};
    util::json::List<util::json::Number> list(std::move(*points));
    list.set_present();  // a series without points is [], not null
    resp.Data.push_back(std::move(list));
  }
  if (!resp.Data.empty()) {
    // A list holds two numbers per point, so 120 numbers are logged as 60 points. Only the first
    // series is counted, hence the test for an empty Data.
    VLOG("queryts: {} series, {} range, {} points: {}", req.Series.size(),
         fmtDuration(std::chrono::seconds(req.To - req.From)), resp.Data[0].size() / 2,
         fmtDuration(std::chrono::steady_clock::now() - start));
  }
  return {std::move(resp), 200};
}

std::pair<WRespTimeRangeStmts, int> TimeRangeStmts(const ApiContext& c, const util::web::Request& r,
                                                   WReqTimeRangeStmts req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return {WRespTimeRangeStmts{}, 403};
  auto stmts = c.db->GetTimeRangeStmts(uid, req.Server, req.DB, req.From, req.To);
  if (!stmts.ok()) {
    VLOG("timerangestmts: db failed: {}", stmts.error());
    return {WRespTimeRangeStmts{}, 500};
  }
  WRespTimeRangeStmts resp;
  resp.From = stmts->From;
  resp.To = stmts->To;
  resp.Stmts = std::move(stmts->Stmts);
  return {std::move(resp), 200};
}

std::pair<WRespTopK, int> TopK(const ApiContext& c, const util::web::Request& r, WReqTopK req) {
  const int64_t uid = callerID(r);
  if (uid < 1) return {WRespTopK{}, 403};
  // Storage returns a record beside the error here, and that record goes out even with a 500.
  auto [resp, err] = c.db->TopK(uid, req);
  if (!err.ok()) {
    VLOG("topk: db failed: {}", err);
    return {std::move(resp), 500};
  }
  return {std::move(resp), 200};
}

}  // namespace vantreld::webapi
