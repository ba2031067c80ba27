// Requests as an attacker or a careless client sends them: ambiguous
// framing is refused and the connection closed (nothing after it is read as
// a request), odd but valid forms are served, and clients that pipeline
// without reading hold no worker.
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/loopback.h"
#include "util/web/server.h"

namespace {

using util::web::Request;
using util::web::Response;
using namespace std::chrono_literals;

// The statuses of the answers in what a connection received.
std::vector<int> statuses(const std::string& got) {
  std::vector<int> out;
  // Built once, as compiling a regex is costly. The version must be followed by a blank and three
  // digits, so a request line echoed in a body is not counted as an answer.
  static const std::regex status("HTTP/1\\.1 ([0-9]{3}) ");
  for (auto it = std::sregex_iterator(got.begin(), got.end(), status); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

TEST(ServerFraming, AttacksAndOddForms) {
  // The handler runs on the server's threads while the test reads and clears the list. Both are
  // declared before the server, so they outlive it.
  std::mutex mu;
  std::vector<std::string> seen;
  util::web::Server srv([&](const Request& r, Response& w) {
    std::string what = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
    {
      // Held only for the append, so building the answer does not block other threads.
      std::lock_guard lock(mu);
      seen.push_back(what);
    }
    w.headers.set("Content-Type", "text/plain");
    // The echoed body lets a failure message show which bytes the server took as the body.
    w.body = what + " [" + r.body + "]";
  });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());

  // Follows the request under test. Were it taken for a request, there would be a second status
  // and "GET /smuggled" in the list. It does not ask for a close, so in the refused cases the
  // server has to close by itself.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Follows requests that are valid. Its own 200 shows that the server found the exact end of the
  // one before, and its Connection: close ends the exchange.
  const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, request;
    // A refusal is a single 400 or 431 with nothing served. Statuses and served requests can
    // differ in number: "OPTIONS *" gets its 200 from the server itself, so only the request after
    // it reaches the handler.
    std::vector<int> want;  // statuses of the answers, in order
    // The HEAD case announces a body of 35 bytes, the size of the request text it carries. Those
    // bytes have to be skipped, leaving only HEAD /h and GET /last. The NUL case passes its
    // length, 29, explicitly, because a plain literal would end at the NUL.
    std::vector<std::string> served;
  } cases[] = {
      {"bare LF ends a header line",
       "POST /a HTTP/1.1\r\nHost: x\nContent-Length: 5\r\n\r\nhello" + smuggled, {400}, {}},
      {"bare LF ends the request line", "GET /a HTTP/1.1\nHost: x\r\n\r\n" + smuggled, {400}, {}},
      {"two different lengths", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\nhello" +
                                    smuggled,
       {400},
       {}},
      {"a list of lengths", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 40\r\n\r\nhello" + smuggled, {400}, {}},
      {"length beside chunks",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400},
       {}},
      {"a coding after chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled, {400}, {}},
      {"a coding before chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, {400}, {}},
      {"chunked twice",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       {400},
       {}},
      {"chunk size past 64 bits",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n0\r\n\r\n" + smuggled,
       {400},
       {}},
      {"HEAD with a body: the body is no request",
       "HEAD /h HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
           last,
       {200, 200},
       {"HEAD /h", "GET /last"}},
      {"malformed request line, then header lines",
       "NOT A REQUEST LINE\r\nHost: x\r\nX-A: b\r\nX-B: c\r\n\r\n" + smuggled, {400}, {}},
      {"header line without a colon", "GET /a HTTP/1.1\r\nHost x\r\n\r\n" + smuggled, {400}, {}},
      {"blank before the colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n" + smuggled, {400}, {}},
      {"NUL in a header value", std::string("GET /a HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29) + smuggled, {400}, {}},
      {"head too large", "GET /a HTTP/1.1\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n" + smuggled, {431}, {}},
      {"unsupported version", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n" + smuggled, {400}, {}},
      {"absolute-form target", "GET http://example.com/ping?a=1 HTTP/1.1\r\nHost: example.com\r\n\r\n" + last,
       {200, 200},
       {"GET /ping?a=1", "GET /last"}},
      {"OPTIONS for the whole server", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + last, {200, 200}, {"GET /last"}},
      {"a method of its own", "PROPFIND /dav HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab" + last,
       {200, 200},
       {"PROPFIND /dav", "GET /last"}},
      {"HTTP/1.0 closes after its answer", "GET /old HTTP/1.0\r\n\r\n" + smuggled, {200}, {"GET /old"}},
  };
  // All cases share one server, so each also shows that it still works after the refusals before
  // it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      // Done before the new connection is opened, so the list holds only what this case causes.
      seen.clear();
    }
    testsupport::RawConn c(srv.port());
    ASSERT_TRUE(c.ok());
    c.send(tc.request);  // may fail part way when the server closes early
    std::string got = c.readAll(5s);
    // Checked apart from the statuses: the right answer on a connection left open would still let
    // later bytes be read as a request.
    EXPECT_TRUE(c.closed()) << got;
    EXPECT_EQ(statuses(got), tc.want) << got;
    // Held until the end of the iteration, as the comparison reads the list that server threads
    // append to.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, tc.served) << got;
  }
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(ServerFraming, ServerAnswersOfItsOwn) {
  util::web::Server srv([](const Request&, Response& w) { w.body = "handler"; });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  testsupport::RawConn bad(srv.port());
  ASSERT_TRUE(bad.send("BROKEN\r\n\r\n"));
  // The answer is compared byte for byte, which also fixes the order of the fields and the absence
  // of others. The body "400 Bad Request" has the 15 bytes announced.
  EXPECT_EQ(bad.readAll(5s),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  // A header value with a line break cannot add fields or answers of its own.
  util::web::Server split([](const Request& r, Response& w) {
    // The expected answer has no Location at all: a field whose value holds a line break is left
    // out whole, not cut at the break, while X-Ok beside it is sent.
    w.headers.set("Location", "/x" + r.query + "\r\nSet-Cookie: a=b");
    w.headers.set("X-Ok", "yes");
    w.status = 302;
  });
  ASSERT_TRUE(split.Start("127.0.0.1", 0).ok());
  testsupport::RawConn sc(split.port());
  ASSERT_TRUE(sc.send("GET /?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(sc.readAll(5s), "HTTP/1.1 302 Found\r\nX-Ok: yes\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(split.Stop(5s).ok());

  testsupport::RawConn options(srv.port());
  ASSERT_TRUE(options.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The handler would have written "handler"; the empty body shows that it was not called. This is
  // the first server again, still serving after the malformed request.
  EXPECT_EQ(options.readAll(5s), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(ServerFraming, PipeliningClientsThatNeverReadHoldNoWorker) {
  util::web::ServerOptions o;
  // Two workers against 16 clients that do not read: if a blocked write held a worker, both would
  // soon be taken and the pings below would get no answer.
  o.threads = 2;
  std::atomic<int> big{0};
  util::web::Server srv(
      [&](const Request& r, Response& w) {
        if (r.path == "/big") {
          ++big;
          // 256 KiB per answer fills the socket buffers after few of them, so writing stalls soon
          // on each connection.
          w.body.assign(256 * 1024, 'b');
        } else {
          w.body = "pong";
        }
      },
      o);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  // Clients that pipeline requests and never read the answers.
  std::vector<std::unique_ptr<testsupport::RawConn>> flooders;
  size_t sent = 0;
  for (int i = 0; i < 16; i++) {
    flooders.push_back(std::make_unique<testsupport::RawConn>(srv.port()));
    ASSERT_TRUE(flooders.back()->ok());
    // Sends until the connection takes no more, which leaves many requests waiting behind the
    // first answers. The sum over all clients is used below as the number of requests.
    sent += flooders.back()->sendUntilFull("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // An average of more than 100 per client is needed; with fewer, the low count of answers checked
  // at the end would prove little.
  ASSERT_GT(sent, 16u * 100) << "the flood must queue far more requests than the answers the buffers hold";
  // Every worker would be held for the write time-out if answers were
  // written by workers or queued per request.
  for (int i = 0; i < 5; i++) {
    // Each ping must be answered while all the flooding clients are still connected and not
    // reading.
    auto res = testsupport::http_request("GET", "http://127.0.0.1:" + std::to_string(srv.port()) + "/ping");
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "pong");
  }
  // One request at a time per connection: only as many answers were made as
  // the socket buffers took, not one per request sent.
  EXPECT_LT(big.load(), 16 * 64) << "of " << sent << " requests sent";
  // The clients go first, so that the stop does not have to deal with connections whose answers
  // nobody reads.
  flooders.clear();
  EXPECT_TRUE(srv.Stop(5s).ok());
}

}  // namespace
