// Finding where a request ends in the bytes received so far, fed in pieces.
#include "util/web/reqframe.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using util::web::RequestFrame;
using Step = RequestFrame::Step;

// Gives failed comparisons a readable step instead of raw bytes of an enum.
const char* name(Step s) {
  switch (s) {
    case Step::More: return "More";
    case Step::Complete: return "Complete";
    case Step::Now: return "Now";
  }
  // Reached only for a value outside the three steps. The switch has no default, so a compiler
  // that checks enum switches can point out a step added later.
  return "?";
}

// What is left after feeding. buf is the buffer after the scans, which can be shorter than the
// input, because scan itself cuts out an Expect line or a body over the limit.
struct Fed {
  Step step = Step::More;
  std::string buf;
  bool continued = false;  // "100 Continue" was due
  bool dropped = false;
};

// Feeds the pieces one after the other, after a prefix that an earlier
// request left in the buffer, and scans after each.
Fed feed(const std::vector<std::string>& pieces, size_t maxBody = 1000, const std::string& prefix = "") {
  // The head limit is fixed at 4096 bytes, which the case with a 5000-byte header value exceeds;
  // only the body limit varies.
  RequestFrame f(4096, maxBody);
  Fed out;
  out.buf = prefix;
  for (const auto& p : pieces) {
    out.buf += p;
    // The same frame sees the growing buffer with an unchanged start offset, so progress between
    // pieces has to be kept inside the frame.
    out.step = f.scan(out.buf, prefix.size());
    if (f.wantsContinue()) {
      // Remembered here because the request for an answer is acknowledged right away, as a server
      // would after sending it, and later scans go on from there.
      out.continued = true;
      f.continueSent();
    }
    // Pieces after a final step are not fed. A case that finishes too early therefore also shows
    // up as a buffer shorter than expected.
    if (out.step != Step::More) break;
  }
  out.dropped = f.bodyDropped();
  return out;
}

TEST(RequestFrame, Cases) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // In the chunk cases sizes are hexadecimal: "3;ext=1" announces "abc", split over two pieces,
  // and "A" announces ten digits. After the 0 chunk a blank line is still needed, with or without
  // trailer fields before it. Size 1 followed by "ab" fails because b stands where the line end
  // belongs.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Step want;
    std::string wantBuf;  // empty: the pieces unchanged
    // Due only while the body is still awaited. If it came along with the head, no interim answer
    // is due, yet the Expect line is removed all the same.
    bool continued = false;
    // Set for bodies over the 1000 bytes that feed allows by default: a length of 2000, or chunks
    // of 400 hex, 1024 bytes, plus one. The head is then rewritten to Content-Length: 0, also
    // where it said chunked, so that it agrees with the missing body.
    bool dropped = false;
  } cases[] = {
      {"no body", {get}, Step::Complete},
      {"head in pieces", {"GET / HT", "TP/1.1\r\nHost: x\r", "\n", "\r\n"}, Step::Complete},
      {"head not ended", {"GET / HTTP/1.1\r\nHost: x\r\n"}, Step::More},
      {"bare line feeds do not end a head", {"GET / HTTP/1.1\nHost: x\n\n"}, Step::More},
      {"length", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"}, Step::Complete},
      {"length short", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd"}, Step::More},
      {"length zero", {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, Step::Complete},
      {"field names in any case, first one counts",
       {"POST / HTTP/1.1\r\ncontent-length:  3 \r\nContent-Length: 9\r\n\r\nabc"},
       Step::Complete},
      {"bad length", {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"}, Step::Now},
      {"negative length", {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, Step::Now},
      {"HEAD has no body", {"HEAD / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"}, Step::Complete},
      {"GET with a body", {"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", "xy"}, Step::Complete},
      {"chunks",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3;ext=1\r\nab", "c\r\n", "A\r\n0123456789\r\n0\r\n",
        "\r\n"},
       Step::Complete},
      {"chunks with a trailer",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n"},
       Step::Complete},
      {"chunks not ended", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"}, Step::More},
      {"bad chunk size", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, Step::Now},
      {"chunk without its line end", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n"}, Step::Now},
      {"other encodings last until the close", {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc"}, Step::More},
      {"head too long", {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'a')}, Step::Now},
      {"expect continue",
       {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok"},
       Step::Complete,
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"expect continue with the body already there",
       {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"},
       Step::Complete,
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"},
      {"long body dropped",
       {"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n", std::string(1500, 'a'), std::string(500, 'b')},
       Step::Complete,
       "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       false,
       true},
      {"long chunked body dropped",
       {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "400\r\n" + std::string(1024, 'a') + "\r\n",
        "1\r\nb\r\n0\r\n\r\n"},
       Step::Complete,
       "POST /u HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       false,
       true},
  };
  for (const auto& c : cases) {
    Fed got = feed(c.pieces);
    std::string all;
    for (const auto& p : c.pieces) all += p;
    // One side is made a std::string so that the texts are compared and not two pointers.
    EXPECT_EQ(name(got.step), std::string(name(c.want))) << c.name;
    // This also holds for unfinished and malformed requests: the scan must leave their bytes as
    // they came.
    EXPECT_EQ(got.buf, c.wantBuf.empty() ? all : c.wantBuf) << c.name;
    EXPECT_EQ(got.continued, c.continued) << c.name;
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
  }
}

// The request after another one in the buffer: offsets count from its start,
// and what follows a complete request is left alone.
TEST(RequestFrame, StartsWhereTheLastRequestEnded) {
  // These are 19 bytes, so scanning starts at offset 19 and the earlier request has to survive any
  // cutting that follows.
  const std::string prev = "GET /a HTTP/1.1\r\n\r\n";
  Fed got = feed({"POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HT"}, 1000, prev);
  EXPECT_EQ(got.step, Step::Complete);
  EXPECT_EQ(got.buf, prev + "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HT");
  // The last piece holds the whole oversized body and the start of the next request. Exactly 3000
  // bytes must go, leaving the nine bytes of "GET /c HT" directly behind the rewritten head.
  got = feed({"POST /b HTTP/1.1\r\nContent-Length: 3000\r\n\r\n", std::string(3000, 'z') + "GET /c HT"}, 1000, prev);
  EXPECT_EQ(got.step, Step::Complete);
  EXPECT_TRUE(got.dropped);
  EXPECT_EQ(got.buf, prev + "POST /b HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /c HT");
}

TEST(RequestFrame, EndOfInput) {
  struct Case {
    const char* name;
    std::string bytes;
    // An unfinished head stays More, as there is no request to answer. A body that lasts until the
    // close is Complete at that point, while one with three of nine promised bytes is reported as
    // Now.
    Step want;
  } cases[] = {
      {"nothing yet", "", Step::More},
      {"part of a head", "GET / HT", Step::More},
      {"body until the close", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\nabc", Step::Complete},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", Step::Now},
  };
  for (const auto& c : cases) {
    RequestFrame f(4096, 1000);
    std::string buf = c.bytes;
    // The result is ignored on purpose: the scan only lets the frame take in the bytes before it
    // is told that no more will come.
    f.scan(buf, 0);
    EXPECT_EQ(name(f.atEOF(buf, 0)), std::string(name(c.want))) << c.name;
  }
}

}  // namespace
