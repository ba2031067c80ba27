// The browser API: sharing servers with other addresses and the invitations that go with it.
// Operations over the API context (webapi.h):
//   GetSharingInfo  "/web/v1/getsharinginfo"
//   ShareServer     "/web/v1/shareserver"
//   UnshareServer   "/web/v1/unshareserver"
//   ResendInvite    "/web/v1/resendinvite"
// Each answers its status code (and record); no login answers 403.
#pragma once

#include "vantreld/web/webapi/webapi.h"

namespace vantreld::webapi {

std::pair<api::WRespGetSharingInfo, int> GetSharingInfo(const ApiContext& c, const util::web::Request& r,
                                                        api::WReqGetSharingInfo req);
std::pair<api::WRespShareServer, int> ShareServer(const ApiContext& c, const util::web::Request& r,
                                                  api::WReqShareServer req);
int UnshareServer(const ApiContext& c, const util::web::Request& r, api::WReqUnshareServer req);
int ResendInvite(const ApiContext& c, const util::web::Request& r, api::WReqResendInvite req);

}  // namespace vantreld::webapi
