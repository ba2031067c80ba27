// The browser API: the caller's account and what it owns: the password,
// deletion of the account or a server, the verification mail again, and
// quick-view deletion (open to anyone: the deletion code is the proof).
// Operations over the API context (webapi.h):
//   DeleteQuick              "/web/v1/deletequick"
//   DeleteServer             "/web/v1/deleteserver"
//   DeleteUser               "/web/v1/deleteuser"
//   ResendVerificationEmail  "/web/v1/resendverificationemail"
//   UpdatePassword           "/web/v1/updatepassword"
// Each answers its status code; no login answers 403 (but DeleteQuick).
#pragma once

#include "vantreld/web/webapi/webapi.h"

namespace vantreld::webapi {

int DeleteQuick(const ApiContext& c, const util::web::Request& r, api::WReqDeleteQuick req);
int DeleteServer(const ApiContext& c, const util::web::Request& r, api::WReqDeleteServer req);
int DeleteUser(const ApiContext& c, const util::web::Request& r, api::WReqDeleteUser req);
int ResendVerificationEmail(const ApiContext& c, const util::web::Request& r);
int UpdatePassword(const ApiContext& c, const util::web::Request& r, api::WReqUpdatePassword req);

}  // namespace vantreld::webapi
