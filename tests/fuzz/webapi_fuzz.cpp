// Request records of the browser API as its endpoint sees them. The input is
// the operation's name, a newline, then the body. A stub implementation
// echoes request values into the answers so that writing them is covered too.
#include <algorithm>

#include "api/endpoints.h"
#include "common.h"

namespace {

using R = const util::web::Request&;

// Each method returns through called(), so one flag tells whether the server handed the request
// over or refused it, whichever operation was named.
class Web : public api::WebV1 {
 public:
  std::pair<api::WRespAddAlertingRule, int> AddAlertingRule(R, api::WReqAddAlertingRule req) override {
    api::WRespAddAlertingRule resp;
    resp.Settings.Rules.push_back(req.Rule);
    return {resp, called()};
  }
  std::pair<api::WRespAddAlertingRule, int> DeleteAlertingRule(R, api::WReqDeleteAlertingRule) override {
    return {{}, called()};
  }
  int DeleteQuick(R, api::WReqDeleteQuick) override { return called(); }
  int DeleteServer(R, api::WReqDeleteServer) override { return called(); }
  int DeleteUser(R, api::WReqDeleteUser) override { return called(); }
  std::pair<api::WRespGetSharingInfo, int> GetSharingInfo(R, api::WReqGetSharingInfo req) override {
    api::WRespGetSharingInfo resp;
    resp.OwnerName = req.Server;
    return {resp, called()};
  }
  std::pair<api::WRespQueryTS, int> QueryTS(R, api::WReqQueryTS req) override {
    api::WRespQueryTS resp;
    // One point per requested series, so the length of the answer follows the request and an empty
    // list gives empty data.
    for (const auto& s : req.Series) resp.Data.push_back({req.From, double(s.Metric)});
    return {resp, called()};
  }
  int ResendInvite(R, api::WReqResendInvite) override { return called(); }
  int ResendVerificationEmail(R) override { return called(); }
  std::pair<api::WRespShareServer, int> ShareServer(R, api::WReqShareServer) override { return {{}, called()}; }
  std::pair<api::WRespTimeRangeStmts, int> TimeRangeStmts(R, api::WReqTimeRangeStmts req) override {
    api::WRespTimeRangeStmts resp;
    resp.From = req.From;
    resp.To = req.To;
    resp.Stmts.push_back({.UserName = req.Server, .Query = req.DB});
    return {resp, called()};
  }
  std::pair<api::WRespTopK, int> TopK(R, api::WReqTopK req) override {
    api::WRespTopK resp;
    // Each byte of PredVal becomes one entry, at most 16 of them. The cast through uint8_t keeps
    // metrics in 0 to 255 where char is signed: byte 0xff gives 255, not -1.
    for (size_t i = 0; i < std::min<size_t>(req.PredVal.size(), 16); i++)
      resp.Entries.push_back({.Name = req.Schema, .Metric = double(uint8_t(req.PredVal[i]))});
    resp.SortAndLimit(req.Order, req.Limit);
    // The sign is tested before the cast because a negative limit would turn into a huge size_t.
    // For a limit of zero or less the length is not checked.
    if (req.Limit > 0 && resp.Entries.size() > size_t(req.Limit)) fuzz::fail("top-k list longer than its limit");
    return {resp, called()};
  }
  int UnshareServer(R, api::WReqUnshareServer) override { return called(); }
  int UpdateCAAlertingRules(R, api::WReqUpdateCAAlertingRules) override { return called(); }
  int UpdateCANotificationSettings(R, api::WReqUpdateNotificationSettings) override { return called(); }
  int UpdateNotificationSettings(R, api::WReqUpdateNotificationSettings) override { return called(); }
  int UpdatePassword(R, api::WReqUpdatePassword) override { return called(); }

  // Sets the flag and supplies the status in one step, so the two cannot disagree inside the stub;
  // the check after ServeHTTP relies on that.
  int called() {
    accepted = true;
    return 200;
  }
  bool accepted = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Web impl;
  static api::WebV1Server server("/web/v1/", impl);
  std::string in = fuzz::text(data, size);
  auto nl = in.find('\n');
  // nl is also the length of the name, so names of up to 64 bytes pass. Returning -1 makes
  // libFuzzer keep the input out of its corpus.
  if (nl == std::string::npos || nl > 64) return -1;  // not an input of this form
  // "QueryTS\n{}" posts "{}" to /web/v1/QueryTS. Only the first newline splits, so the body may
  // hold more of them.
  util::web::Request r = fuzz::post("/web/v1/" + in.substr(0, nl), in.substr(nl + 1));
  util::web::Response w;
  // Cleared for each input because the static stub still holds the result of the previous one.
  impl.accepted = false;
  server.ServeHTTP(r, w);
  // Fails both ways: on a 200 without a call to the stub, and on a call whose answer is not 200.
  if (impl.accepted != (w.status == 200)) fuzz::fail("status does not match the outcome", std::to_string(w.status));
  return 0;
}
