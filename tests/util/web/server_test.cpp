/*
 * Starts real servers on the loopback interface and checks what handlers receive, what clients get
 * back and how Stop behaves. Port 0 lets the system pick a free port, which the tests read back
 * with port() and hand to raw connections or the HTTP helper. Handlers are lambdas that share
 * locals with the test by reference, so a test must synchronise with them, through a promise or an
 * atomic or by calling Stop, before it looks at what they wrote. The last test needs no server: it
 * checks how an address splits into host and port.
 */
#include "util/web/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/logcap.h"
#include "support/loopback.h"
#include "util/web/json.h"

namespace {

using util::web::Request;
using util::web::Response;
using namespace std::chrono_literals;

using Conn = testsupport::RawConn;

std::string url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

TEST(Server, EveryMethodReachesTheHandlerUnchanged) {
  // The handler echoes what it was given, so one string comparison covers method, full target with
  // its query, body, two headers and protocol. For PUT the answer reads "PUT /p?q=1 [b] ae=gzip
  // range= HTTP/1.1".
  util::web::Server srv([](const Request& r, Response& w) {
    w.headers.set("Content-Type", "text/plain");
    w.body = r.method + " " + r.target + " [" + r.body + "] ae=" + r.headers.get("Accept-Encoding") +
             " range=" + r.headers.get("Range") + " " + r.proto;
  });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  for (std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
    auto res = testsupport::http_request(m, url(srv.port(), "/p?q=1"), "b", {"Accept-Encoding: gzip"});
    ASSERT_TRUE(res.error.empty()) << res.error;
    EXPECT_EQ(res.status, 200) << m;
    EXPECT_EQ(res.body, m + " /p?q=1 [b] ae=gzip range= HTTP/1.1") << m;
    EXPECT_FALSE(res.has_header("Content-Encoding")) << "the library must not compress on its own";
  }
  // A GET without a body, and one asking for a range: the whole answer.
  auto res = testsupport::http_request("GET", url(srv.port(), "/x"), "", {"Range: bytes=0-1"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "GET /x [] ae= range=bytes=0-1 HTTP/1.1");
  // HEAD goes over a raw connection to see the exact bytes. The handler sets a body here too, yet
  // the answer must stop at the blank line after the headers. "Connection: close" gives readAll an
  // end to wait for.
  Conn head(srv.port());
  ASSERT_TRUE(head.send("HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string h = head.readAll();
  EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
  EXPECT_TRUE(h.ends_with("\r\n\r\n")) << "no body: " << h;
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(Server, SlowRequestIsCutAtTheReadDeadline) {
  util::web::ServerOptions o;
  // At one byte every 50 ms the limit of 500 ms is passed after about ten bytes, long before the
  // head is complete.
  o.read_timeout = 500ms;
  std::atomic<int> served{0};
  util::web::Server srv([&](const Request&, Response& w) { ++served; w.body = "ok"; }, o);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  Conn c(srv.port());
  ASSERT_TRUE(c.ok());
  // Each byte comes well within the read time-out, the request as a whole
  // does not: the server must close the connection without serving it.
  std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool sendFailed = false;
  for (char ch : req) {
    // Once the server has closed its side, a send may still succeed before a later one fails. The
    // loop stops at the first failure, and the check below accepts either sign of the close.
    if (!c.send(std::string(1, ch))) {
      sendFailed = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string got = c.readAll();
  EXPECT_TRUE(sendFailed || c.closed());
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(served.load(), 0);

  // A slow body is cut too: the handler sees the body error.
  std::string bodyErr;
  util::web::Server srv2([&](const Request& r, Response& w) { bodyErr = r.body_error; w.body = "x"; }, o);
  ASSERT_TRUE(srv2.Start("127.0.0.1", 0).ok());
  Conn c2(srv2.port());
  ASSERT_TRUE(c2.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"));
  // The head arrives at once, but 40 body bytes at 50 ms each would need two seconds, so the limit
  // passes about ten bytes in. A complete head means the handler still runs, with body_error set.
  for (int i = 0; i < 40 && c2.send("a"); ++i) std::this_thread::sleep_for(50ms);
  c2.readAll(2s);
  // The handler writes bodyErr on another thread without a lock. Stop waits for the running
  // request, so the string may be read only after it.
  EXPECT_TRUE(srv2.Stop(5s).ok());
  EXPECT_FALSE(bodyErr.empty());
}

TEST(Server, BodyIsKeptWhateverItsClaimedLength) {
  util::web::Server srv([](const Request& r, Response& w) {
    w.headers.set("Content-Type", "text/plain");
    bool pattern = true;
    // The letters repeat every 26 bytes, so index 26 is 'a' again. A lost or misplaced piece
    // breaks the pattern, and the printed size catches a loss of exactly a multiple of 26.
    for (size_t i = 0; i < r.body.size(); i++) pattern = pattern && r.body[i] == static_cast<char>('a' + i % 26);
    w.body = std::to_string(r.body.size()) + (pattern ? " pattern" : " garbled") + " {" + r.body_error + "}";
  });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  // Longer than any room reserved up front: the body grows as it arrives.
  std::string big(3u << 20, ' ');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  auto res = testsupport::http_request("POST", url(srv.port(), "/big"), big);
  ASSERT_TRUE(res.error.empty()) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::to_string(big.size()) + " pattern {}");
  // A claim far above what comes: what came, and the early end.
  Conn c(srv.port());
  ASSERT_TRUE(c.send("POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\nabc"));
  // Ends only the sending side after 3 of the 60000000 promised bytes. The reading side stays
  // open, so the answer can still come back.
  ASSERT_TRUE(c.shutdownWrite());
  std::string got = c.readAll();
  EXPECT_NE(got.find("3 pattern {http: unexpected end of the request body}"), std::string::npos) << got;
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(Server, StopClosesIdleConnectionsAndFinishesRunningRequests) {
  util::web::ServerOptions o;
  o.read_timeout = 60s;  // idle connections would otherwise stay for a minute
  std::promise<void> entered;
  std::atomic<bool> first{true};
  util::web::Server srv(
      [&](const Request& r, Response& w) {
        if (r.path == "/slow") {
          // A promise can be fulfilled only once and a second set_value throws, so the exchange
          // lets just the first /slow request signal.
          if (first.exchange(false)) entered.set_value();
          // Keeps the request running when Stop is called, yet ends far inside Stop's five
          // seconds.
          std::this_thread::sleep_for(300ms);
        }
        w.body = "done";
      },
      o);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  Conn idle(srv.port());
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the whole answer, whose body "done" has four bytes, leaves this connection open with
  // nothing under way when Stop comes.
  std::string a = idle.readAnswer(4);
  ASSERT_NE(a.find("200 OK"), std::string::npos) << a;

  Conn busy(srv.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait Stop could run before the request reached the handler, and the test would no
  // longer cover a running request.
  entered.get_future().wait();
  EXPECT_TRUE(srv.Stop(5s).ok());
  std::string b = busy.readAll();
  EXPECT_NE(b.find("200 OK"), std::string::npos) << b;
  EXPECT_TRUE(b.ends_with("done")) << b;
  EXPECT_TRUE(busy.closed());
  idle.readAll();
  EXPECT_TRUE(idle.closed());
  // The listener is closed.
  Conn late(srv.port());
  // A late client may be refused, fail while sending or get nothing back, and all of these pass.
  // Only a connection that is made, takes the request and yields an answer fails the test.
  EXPECT_FALSE(late.ok() && late.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && !late.readAll(2s).empty());
}

TEST(Server, StopDeadlinePassesWhileAHandlerRuns) {
  // These locals are declared before the server and so outlive it, as the handler uses them by
  // reference.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::promise<void> entered;
  util::web::Server srv([&](const Request&, Response& w) {
    entered.set_value();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    w.body = "late";
  });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  Conn c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  // The handler is blocked until release is set, so the 100 ms must run out. Stop then reports the
  // deadline but does not abort the request, whose answer is still read below.
  auto err = srv.Stop(100ms);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  {
    // Changing the flag under the mutex keeps the handler from testing it, missing the
    // notification and then sleeping for good.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_NE(c.readAll().find("late"), std::string::npos);
}

TEST(Server, AnswerThatCannotBeWrittenIsLogged) {
  std::promise<void> gone;
  auto goneF = gone.get_future().share();
  util::web::Server srv([&](const Request& r, Response& w) {
    // Holds the answer back until the client has gone, since a write before the reset would
    // succeed and log nothing.
    goneF.wait();
    std::this_thread::sleep_for(200ms);  // the reset arrives
    util::web::WriteEmptyJSON(r, w, "Test.Gone", 200);
  });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  testsupport::LogCapture log;
  {
    // A client that sends a request and resets the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // Gives the server time to take in the request first, as a reset can discard data that was not
    // yet read.
    std::this_thread::sleep_for(100ms);
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // end, so the server's later write fails.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    gone.set_value();
  }
  // Stop waits for the handler, so the log line is there before the capture is searched.
  EXPECT_TRUE(srv.Stop(5s).ok());
  EXPECT_EQ(log.with("Test.Gone: ip=127.0.0.1 write failed: ").size(), 1u) << log.text();
}

TEST(Server, ListensOnEveryAddressWithoutAHost) {
  util::web::Server srv([](const Request& r, Response& w) { w.body = r.remote_addr; });
  ASSERT_TRUE(srv.Start("", 0).ok());
  auto v4 = testsupport::http_request("GET", url(srv.port(), "/"));
  ASSERT_EQ(v4.error, "");
  // An IPv4 client must appear in plain dotted form, not as an IPv4-mapped IPv6 address.
  EXPECT_TRUE(v4.body.starts_with("127.0.0.1:")) << v4.body;
  auto v6 = testsupport::http_request("GET", "http://[::1]:" + std::to_string(srv.port()) + "/");
  // A machine without an IPv6 loopback is only reported, not failed.
  if (v6.error.empty()) {
    EXPECT_TRUE(v6.body.starts_with("[::1]:")) << v6.body;
  } else {
    std::cout << "no IPv6 loopback here: " << v6.error << "\n";
  }
  EXPECT_TRUE(srv.Stop(5s).ok());
}

TEST(Server, BindFailureIsAnError) {
  util::web::Server a([](const Request&, Response&) {});
  ASSERT_TRUE(a.Start("127.0.0.1", 0).ok());
  util::web::Server b([](const Request&, Response&) {});
  EXPECT_FALSE(b.Start("127.0.0.1", a.port()).ok());
}

TEST(SplitHostPort, Cases) {
  // An ASSERT in a lambda leaves just the lambda. That is enough to keep a failed result from
  // being dereferenced, and the other cases still run.
  auto ok = [](const std::string& in, const std::string& host, int port) {
    auto r = util::web::SplitHostPort(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    EXPECT_EQ(r->first, host);
    EXPECT_EQ(r->second, port);
  };
  ok("127.0.0.1:8080", "127.0.0.1", 8080);
  ok(":80", "", 80);
  ok("[::1]:443", "::1", 443);
  ok("localhost:0", "localhost", 0);
  // Refused are a missing port, an IPv6 address without brackets, an empty or non-numeric port,
  // 65536 as one above the highest port, and a bracket not followed by a colon. An empty host, as
  // in ":80" above, is fine.
  for (std::string bad : {"127.0.0.1", "::1:80", "[::1]", "h:", "h:x", "h:65536", "[::1]80"})
    EXPECT_FALSE(util::web::SplitHostPort(bad)) << bad;
}

}  // namespace
