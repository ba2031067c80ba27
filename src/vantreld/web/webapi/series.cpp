#include "vantreld/web/webapi/series.h"

namespace vantreld::webapi {

using namespace api;

std::pair<WRespQueryTS, int> QueryTS(const ApiContext& c, const util::web::Request& r, WReqQueryTS req) {
  if (callerID(r) < 1) return {WRespQueryTS{}, 403};
  return {WRespQueryTS{}, notBuiltYet("QueryTS")};
}

std::pair<WRespTimeRangeStmts, int> TimeRangeStmts(const ApiContext& c, const util::web::Request& r,
                                                   WReqTimeRangeStmts req) {
  if (callerID(r) < 1) return {WRespTimeRangeStmts{}, 403};
  return {WRespTimeRangeStmts{}, notBuiltYet("TimeRangeStmts")};
}

std::pair<WRespTopK, int> TopK(const ApiContext& c, const util::web::Request& r, WReqTopK req) {
  if (callerID(r) < 1) return {WRespTopK{}, 403};
  return {WRespTopK{}, notBuiltYet("TopK")};
}

}  // namespace vantreld::webapi
