#include "vantreld/web/webapi/account.h"

namespace vantreld::webapi {

using namespace api;

int DeleteQuick(const ApiContext& c, const util::web::Request& r, WReqDeleteQuick req) {
  return notBuiltYet("DeleteQuick");
}

int DeleteServer(const ApiContext& c, const util::web::Request& r, WReqDeleteServer req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("DeleteServer");
}

int DeleteUser(const ApiContext& c, const util::web::Request& r, WReqDeleteUser req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("DeleteUser");
}

int ResendVerificationEmail(const ApiContext& c, const util::web::Request& r) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("ResendVerificationEmail");
}

int UpdatePassword(const ApiContext& c, const util::web::Request& r, WReqUpdatePassword req) {
  if (callerID(r) < 1) return 403;
  return notBuiltYet("UpdatePassword");
}

}  // namespace vantreld::webapi
