// Report and quick-view uploads as the REST endpoint sees them: JSON
// decoding, validation and the answer. An accepted report must also survive
// the daemon's storage round trip: its JSON text decodes again to the same text.
#include <optional>

#include "api/endpoints.h"
#include "common.h"
#include "statora/model.h"

namespace {

class Rest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const util::web::Request&, api::ReqQuick req) override {
    last = std::move(req.Data);
    return {{"http://127.0.0.1/quick/x", "12345"}, 200};
  }
  int Report(api::ReqReport req) override {
    last = std::move(req.Data);
    return 200;
  }
  std::optional<statora::Model> last;
};

void roundTrip(const statora::Model& m) {
  std::string once = statora::Encode(m);
  statora::Model again;
  if (auto err = statora::Decode(once, again)) fuzz::fail("stored report does not decode", once, err.message());
  std::string twice = statora::Encode(again);
  if (once != twice) fuzz::fail("stored report changes when read back", once, twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rest impl;
  static api::RestV1Server server("/api/v1/", impl);
  for (const char* op : {"/api/v1/report", "/api/v1/quick"}) {
    util::web::Request r = fuzz::post(op, fuzz::text(data, size));
    util::web::Response w;
    impl.last.reset();
    server.ServeHTTP(r, w);
    if (impl.last) {
      if (w.status != 200) fuzz::fail("accepted upload not answered 200");
      roundTrip(*impl.last);
    } else if (w.status != 400) {
      fuzz::fail("refused upload not answered 400", w.body);
    }
  }
  return 0;
}
