// The browser API: chart series, statement history and top-k tables of a server.
// Operations over the API context (webapi.h):
//   QueryTS         "/web/v1/queryts"
//   TimeRangeStmts  "/web/v1/timerangestmts"
//   TopK            "/web/v1/topk"
// Each answers its status code (and record); no login answers 403.
#pragma once

#include "vantreld/web/webapi/webapi.h"

namespace vantreld::webapi {

std::pair<api::WRespQueryTS, int> QueryTS(const ApiContext& c, const util::web::Request& r, api::WReqQueryTS req);
std::pair<api::WRespTimeRangeStmts, int> TimeRangeStmts(const ApiContext& c, const util::web::Request& r,
                                                        api::WReqTimeRangeStmts req);
std::pair<api::WRespTopK, int> TopK(const ApiContext& c, const util::web::Request& r, api::WReqTopK req);

}  // namespace vantreld::webapi
