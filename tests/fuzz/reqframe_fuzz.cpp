// Finding the end of a request in bytes that arrive in pieces (the HTTP
// server's waiting room). The first input byte picks where the rest is cut;
// fed whole or in pieces, the outcome and the bytes left must be the same.
#include "common.h"
#include "util/web/reqframe.h"

namespace {

using util::web::RequestFrame;

struct Out {
  RequestFrame::Step step;
  std::string buf;
  bool dropped;
};

Out run(const std::string& in, size_t piece) {
  RequestFrame f(4096, 256);
  Out o{RequestFrame::Step::More, "", false};
  for (size_t at = 0; at < in.size() && o.step == RequestFrame::Step::More; at += piece) {
    o.buf += in.substr(at, piece);
    o.step = f.scan(o.buf, 0);
    if (f.wantsContinue()) f.continueSent();
    if (f.bodyHeld() > 256) fuzz::fail("more body held than allowed");
  }
  if (o.step == RequestFrame::Step::More) {
    o.step = f.atEOF(o.buf, 0);
    // What the server then still holds for an incomplete request.
    if (o.step == RequestFrame::Step::More) o.buf.clear();
  }
  o.dropped = f.bodyDropped();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string in = fuzz::text(data + 1, size - 1);
  Out whole = run(in, in.size() + 1), parts = run(in, piece);
  if (whole.step != parts.step) fuzz::fail("outcome depends on how the bytes arrive", in);
  if (whole.dropped != parts.dropped) fuzz::fail("dropping depends on how the bytes arrive", in);
  // Fed in pieces, feeding stops at the end of the request: the bytes held
  // then begin the bytes held when all came at once.
  if (whole.step == RequestFrame::Step::Complete && whole.buf.compare(0, parts.buf.size(), parts.buf) != 0)
    fuzz::fail("bytes held depend on how they arrive", whole.buf, parts.buf);
  return 0;
}
