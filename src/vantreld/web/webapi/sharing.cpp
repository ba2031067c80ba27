#include "vantreld/web/webapi/sharing.h"

namespace vantreld::webapi {

using namespace api;

std::pair<WRespGetSharingInfo, int> GetSharingInfo(const ApiContext& c, const util::web::Request& r,
                                                   WReqGetSharingInfo req) {
  if (callerID(r) < 1) return {WRespGetSharingInfo{}, 403};
  return {WRespGetSharingInfo{}, notBuiltYet("GetSharingInfo")};
}

std::pair<WRespShareServer, int> ShareServer(const ApiContext& c, const util::web::Request& r, WReqShareServer req) {
  if (callerID(r) < 1) return {WRespShareServer{}, 403};
  return {WRespShareServer{}, notBuiltYet("ShareServer")};
}

int UnshareServer(const ApiContext& c, const util::web::Request& r, WReqUnshareServer req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("UnshareServer");
}

int ResendInvite(const ApiContext& c, const util::web::Request& r, WReqResendInvite req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("ResendInvite");
}

}  // namespace vantreld::webapi
