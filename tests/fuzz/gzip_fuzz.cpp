// gzip-compressed request bodies ("Content-Encoding: gzip") on the REST
// endpoint: the inflater with its limits, then decoding and validation.
#include "api/endpoints.h"
#include "common.h"

namespace {

// Stands in for the daemon: a method runs only if the server passes the request on, and the flag
// then records it.
class Rest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const util::web::Request&, api::ReqQuick) override {
    accepted = true;
    return {{}, 200};
  }
  int Report(api::ReqReport) override {
    accepted = true;
    return 200;
  }
  bool accepted = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rest impl;
  static api::RestV1Server server("/api/v1/", impl);
  util::web::Request r = fuzz::post("/api/v1/report", fuzz::text(data, size));
  r.headers.add("Content-Encoding", "gzip");
  util::web::Response w;
  // The stub is static and outlives one input, so a flag left set by an earlier body would make a
  // refused one expect 200.
  impl.accepted = false;
  server.ServeHTTP(r, w);
  int want = impl.accepted ? 200 : 400;
  if (w.status != want) fuzz::fail("unexpected status", std::to_string(w.status), w.body);
  // The comparison is exact, trailing newline included, so a new or reworded refusal has to be
  // added here.
  if (!impl.accepted && w.body != "gzip error\n" && w.body != "read error\n" && w.body != "invalid request\n")
    fuzz::fail("unexpected refusal text", w.body);
  return 0;
}
