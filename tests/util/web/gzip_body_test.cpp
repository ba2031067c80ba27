// Room reserved for inflating gzip request bodies: the size stated in the
// client's trailer is believed only as far as the compressed size allows.
#include <string>

#include <gtest/gtest.h>

#include "api/restv1.h"
#include "support/http.h"
#include "support/logcap.h"
#include "util/web/json.h"

namespace {

using util::web::gzipSizeHint;
using util::web::kMaxDeflateRatio;
using util::web::kMaxInflatedBody;

// Replaces the trailer's size field (the last four bytes).
std::string withStatedSize(std::string gz, uint32_t size) {
  // The field is stored low byte first: a size of 10 becomes 0a 00 00 00. The string needs at
  // least four bytes, or the index wraps around.
  for (int i = 0; i < 4; i++) gz[gz.size() - 4 + i] = char((size >> (8 * i)) & 0xff);
  return gz;
}

TEST(GzipBody, SizeHint) {
  std::string blanks(300000, ' ');
  std::string honest = testsupport::gzip(blanks);
  // Above 100 to 1, the lower bound of four times the compressed size stays far below the true
  // 300000, so the first case shows the trailer being used and not the bound.
  ASSERT_LT(honest.size() * 100, blanks.size()) << "the case needs a well compressed body";
  std::string tiny = testsupport::gzip("{}");

  // The stated size is held between 4 times and kMaxDeflateRatio times the compressed size, and
  // never above kMaxInflatedBody. Three bytes hold no trailer and get the lower bound, 3 * 4 = 12.
  // The large body is no gzip data at all: only its length and last four bytes count.
  struct Case {
    const char* name;
    std::string body;
    size_t want;
  } cases[] = {
      {"honest trailer", honest, blanks.size()},
      {"trailer understating", withStatedSize(honest, 10), honest.size() * 4},
      {"forged trailer on a tiny body", withStatedSize(tiny, 0xffffffff), tiny.size() * kMaxDeflateRatio},
      {"forged trailer on a large body", withStatedSize(std::string(1 << 20, 'x'), 0xffffffff), kMaxInflatedBody},
      {"too short for a trailer", "\x1f\x8b\x08", 12},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(gzipSizeHint(c.body), c.want) << c.name;
}

TEST(GzipBody, ForgedTrailerIsARefusedBody) {
  util::web::Request r;
  r.method = "POST";
  r.remote_addr = "127.0.0.1:5000";
  r.headers.add("Content-Encoding", "gzip");
  // The content is intact and inflates to 11 bytes; only the stated length disagrees, so the error
  // appears at the final check.
  r.body = withStatedSize(testsupport::gzip(R"({"data":{}})"), 0xffffffff);
  util::web::Response w;
  api::ReqQuick rec;
  // The capture has to exist before the call whose log line it is to hold.
  testsupport::LogCapture log;
  EXPECT_FALSE(util::web::ReadRequest(r, w, "RestV1.Quick", rec));
  EXPECT_EQ(w.status, 400);
  // The client gets only the short text; the cause and the address go to the log.
  EXPECT_EQ(w.body, "read error\n");
  EXPECT_NE(log.text().find("RestV1.Quick: ip=127.0.0.1 read error: gzip: incorrect length check"),
            std::string::npos)
      << log.text();
}

}  // namespace
