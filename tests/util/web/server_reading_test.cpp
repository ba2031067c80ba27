// Requests are read in full before a worker serves them: idle and slow
// clients hold no worker, and the framing cases the reading side handles
// itself (100-continue, long bodies, chunks, pipelining, half-close).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/loopback.h"
#include "support/text.h"
#include "util/web/server.h"

namespace {

using util::web::Request;
using util::web::Response;
using namespace std::chrono_literals;

using Conn = testsupport::RawConn;

// Answers with the method, path, body and body error it saw.
util::web::Handler echo() {
  return [](const Request& r, Response& w) {
    w.headers.set("Content-Type", "text/plain");
    w.body = r.method + " " + r.path + " [" + r.body + "] {" + r.body_error + "}";
  };
}

TEST(ServerReading, IdleAndSlowClientsHoldNoWorker) {
  util::web::ServerOptions o;
  o.threads = 2;
  o.read_timeout = 120s;  // slow clients stay for the whole test
  util::web::Server srv(echo(), o);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  // More slow clients than workers, each of which would hold a worker for
  // two minutes if it had one: silent ones, one that sent half a head, one
  // that sent half a body.
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 12; i++) {
    slow.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(slow.back()->ok());
    if (i % 3 == 1) {
      ASSERT_TRUE(slow.back()->send("GET /half HTTP/1.1\r\nHost:"));
    } else if (i % 3 == 2) {
      ASSERT_TRUE(slow.back()->send("POST /half HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    }
  }
  for (int i = 0; i < 3; i++) {
    auto res = testsupport::http_request("POST", "http://127.0.0.1:" + std::to_string(srv.port()) + "/n", "body");
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "POST /n [body] {}");
  }
  slow.clear();  // the half bodies end early: served with their body error
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(ServerReading, ExpectContinueIsAnsweredBeforeTheBody) {
  util::web::Server srv(echo());
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  Conn c(srv.port());
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string got = c.readUntil("HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n") << "the body is sent only after this";
  ASSERT_TRUE(c.send("hello"));
  got = c.readUntil("POST /e [hello] {}");
  EXPECT_EQ(testsupport::count(got, "100 Continue"), 1u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(ServerReading, PipelinedRequestsWithLongAndChunkedBodies) {
  util::web::ServerOptions o;
  o.max_body = 16;
  util::web::Server srv(echo(), o);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  Conn c(srv.port());
  // Sent in one go, split in the middle of the third request.
  std::string all =
      "POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'L') +
      "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  size_t cut = all.size() - 20;
  ASSERT_TRUE(c.send(all.substr(0, cut)));
  c.readUntil("HTTP/1.1 200 OK", 2);
  ASSERT_TRUE(c.send(all.substr(cut)));
  // The last answer's body may come after its head: wait for the body.
  std::string got = c.readUntil("GET /last [] {}");
  auto a = got.find("POST /long [] {http: request body too large}");
  auto b = got.find("POST /chunked [abc0123456789] {}");
  auto d = got.find("GET /last [] {}");
  EXPECT_NE(a, std::string::npos) << got;
  EXPECT_NE(b, std::string::npos) << got;
  EXPECT_NE(d, std::string::npos) << got;
  EXPECT_TRUE(a < b && b < d) << got;
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(ServerReading, WholeRequestThenHalfCloseIsAnswered) {
  util::web::Server srv(echo());
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / [] {}"},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "POST /p [hello] {}"},
      {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "POST /c [ab] {}"},
  };
  for (const auto& tc : cases) {
    // The request and the end of the client's side usually reach the
    // server in one read; a few connections make that all but certain.
    for (int i = 0; i < 5; i++) {
      Conn c(srv.port());
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.send(tc.request));
      ASSERT_TRUE(c.shutdownWrite());
      std::string got = c.readAll();
      EXPECT_TRUE(c.closed()) << tc.request;
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << tc.request << "\n" << got;
      EXPECT_NE(got.find(tc.want), std::string::npos) << tc.request << "\n" << got;
    }
  }
  EXPECT_TRUE(srv.Stop(5s).ok());
}

}  // namespace
