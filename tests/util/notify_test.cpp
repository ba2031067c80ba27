#include "util/notify.h"

#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"
#include "support/receiver.h"
#include "support/text.h"
#include "util/log.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Receiver;
using testsupport::Reply;

// Answers every connection with a 200 whose body is cut short.
class TruncatingServer {
 public:
  TruncatingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        ++accepted;
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":";
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    });
  }
  ~TruncatingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::atomic<int> accepted{0};

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port with nothing listening.
std::string deadURL(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()) + path;
}

struct Pauses {
  std::shared_ptr<std::vector<util::Duration>> got = std::make_shared<std::vector<util::Duration>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  util::PauseFunc fn() const {
    return [got = got, mu = mu](util::Duration d) {
      std::lock_guard lk(*mu);
      got->push_back(d);
    };
  }
  std::vector<util::Duration> all() const {
    std::lock_guard lk(*mu);
    return *got;
  }
};

using testsupport::count;

class NotifyTest : public ::testing::Test {
 protected:
  std::string log() const { return out_.str(); }
  std::ostringstream out_;
  util::log::Capture cap_{out_};
  Pauses pauses_;
};

}  // namespace

TEST(NotifyBodies, CompactJsonInWireOrder) {
  EXPECT_EQ(util::encodeSlackPayload("disk <full> & \"hot\""),
            R"({"text":"disk \u003cfull\u003e \u0026 \"hot\""})");

  util::PagerDutySendEventRequest ev{"KEY", "trigger", "dd", {"sum", "db1", "critical", "2020-01-02T03:04:05Z"}, {}};
  EXPECT_EQ(util::encodePagerDutyEvent(ev),
            R"({"routing_key":"KEY","event_action":"trigger","dedup_key":"dd","payload":)"
            R"({"summary":"sum","source":"db1","severity":"critical","timestamp":"2020-01-02T03:04:05Z"},)"
            R"("links":null})");
  ev.Links = {{"https://x/server/a/", "server"}, {"h2", "t2"}};
  EXPECT_NE(util::encodePagerDutyEvent(ev).find(
                R"("links":[{"href":"https://x/server/a/","text":"server"},{"href":"h2","text":"t2"}]})"),
            std::string::npos);

  EXPECT_EQ(util::encodeVictorOpsAlert({"CRITICAL", "id1", "title", "long\ntext", 1577934245}),
            R"({"message_type":"CRITICAL","entity_id":"id1","entity_display_name":"title",)"
            R"("state_message":"long\ntext","state_start_time":1577934245})");

  EXPECT_EQ(util::encodeXMattersAlert({"srv", "warning", "rule", "5%", "db1", "https://l", "select 1"}),
            R"({"properties":{"Server":"srv","Severity":"warning","Alerting Rule":"rule",)"
            R"("Current Value":"5%","Object Name":"db1","Object Link":"https://l","SQL Query":"select 1"}})");
  EXPECT_EQ(util::encodeXMattersChangeAlert({"srv", "a\nb"}),
            R"({"properties":{"Server":"srv","Changes":"a\nb"}})");
}

TEST_F(NotifyTest, SlackDelivers) {
  Receiver rx({{200, "ok"}});
  util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses_.fn());
  n.Notify(rx.url("/services/T0/B0/secret"), "hello <b>");
  n.Wait();
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/services/T0/B0/secret");
  EXPECT_EQ(seen[0].body, R"({"text":"hello \u003cb\u003e"})");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].connection, "close");
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(pauses_.all().empty());
}

TEST_F(NotifyTest, SlackRefusedStatusIsNotRetried) {
  Receiver rx({{404, "no_service"}});
  util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses_.fn());
  n.Notify(rx.url("/services/secret-path"), "x");
  n.Wait();
  EXPECT_EQ(rx.seen().size(), 1u);
  EXPECT_EQ(count(log(), "slack: request failed url=[" + util::log::mask("u") + "]: code 404"), 1u) << log();
  EXPECT_EQ(log().find("secret-path"), std::string::npos);
  EXPECT_TRUE(pauses_.all().empty());
}

TEST_F(NotifyTest, SlackTransportErrorsAreRetried) {
  std::string url = deadURL("/services/secret-path");
  util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses_.fn());
  n.Notify(url, "x");
  n.Wait();
  std::string l = log();
  EXPECT_EQ(count(l, "slack: request failed: url=[" + util::log::mask(url) + "]: "), 3u) << l;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(count(l, "slack: failed attempt " + std::to_string(i) + "/3"), 1u) << l;
  EXPECT_LT(l.find("failed attempt 1/3"), l.find("failed attempt 2/3"));
  // The URL (port and path) never reaches the log.
  EXPECT_EQ(l.find("secret-path"), std::string::npos) << l;
  EXPECT_EQ(l.find(url.substr(7)), std::string::npos) << l;
  EXPECT_EQ(pauses_.all(), std::vector<util::Duration>(3, util::kNotifyRetryPause));
}

TEST_F(NotifyTest, SlackRedirectToApiRootIsBadHook) {
  Receiver root({{200, "<html>api</html>"}});
  Receiver hook({{302, "", root.url("/")}});
  util::SlackNotifier n(5s, 3, root.url("/"), pauses_.fn());
  n.Notify(hook.url("/services/gone"), "x");
  n.Wait();
  EXPECT_EQ(hook.seen().size(), 1u);
  EXPECT_EQ(root.seen().size(), 1u);
  EXPECT_EQ(count(log(), "slack: bad hook url [" + util::log::mask("u") + "]"), 1u) << log();
  EXPECT_EQ(log().find("request failed"), std::string::npos);
  EXPECT_TRUE(pauses_.all().empty());
}

TEST_F(NotifyTest, OnlyHttpAndHttps) {
  // A URL of another scheme is not a request at all: one line, no retry.
  struct Case {
    std::string url, line;
  } cases[] = {
      {"file:///etc/passwd", "slack: url=[" + util::log::mask("u") + "]: request: unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1:1/x", "slack: url=[" + util::log::mask("u") + "]: request: unsupported protocol scheme \"gopher\""},
      {"http://[::1", "slack: url=[" + util::log::mask("u") + "]: request: "},
  };
  for (const auto& c : cases) {
    out_.str("");
    util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses_.fn());
    n.Notify(c.url, "x");
    n.Wait();
    EXPECT_EQ(count(log(), c.line), 1u) << c.url << "\n" << log();
    EXPECT_EQ(count(log(), "failed attempt"), 0u) << log();
    EXPECT_EQ(log().find("passwd"), std::string::npos);
  }
  EXPECT_TRUE(pauses_.all().empty());
}

TEST_F(NotifyTest, RedirectToOtherSchemeIsNotFollowed) {
  Receiver rx({{302, "", "file:///etc/passwd"}});
  util::XMattersNotifier n(5s, 2, pauses_.fn());
  n.NotifyChangeAlert(rx.url("/hook"), {"srv", "x"});
  n.Wait();
  std::string l = log();
  EXPECT_EQ(rx.seen().size(), 2u);
  EXPECT_EQ(count(l, "xmatters: url=[" + util::log::mask("u") + "], request: "), 2u) << l;
  EXPECT_EQ(count(l, "xmatters: failed attempt"), 2u) << l;
  EXPECT_EQ(l.find("passwd"), std::string::npos) << l;
}

TEST_F(NotifyTest, RetryCountZeroSendsNothing) {
  Receiver rx({{200, ""}});
  util::SlackNotifier s(5s, 0, util::kSlackAPIRoot, pauses_.fn());
  util::PagerDutyNotifier p(5s, 0, rx.url("/v2/enqueue"), pauses_.fn());
  s.Notify(rx.url("/hook"), "x");
  p.Notify({});
  s.Wait();
  p.Wait();
  EXPECT_TRUE(rx.seen().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(NotifyTest, PagerDutyReplies) {
  struct Case {
    std::vector<Reply> script;
    size_t requests;
    std::vector<std::string> lines;  // each expected once, in this order
    size_t pauses;
  } cases[] = {
      {{{202, R"({"status":"success"})"}}, 1, {}, 0},
      {{{503, "busy"}}, 3,
       {"pagerduty: retrying on HTTP code 503, attempt 1/3", "pagerduty: retrying on HTTP code 503, attempt 2/3",
        "pagerduty: retrying on HTTP code 503, attempt 3/3"}, 3},
      {{{429, "slow down"}, {200, "{}"}}, 2, {"pagerduty: retrying on HTTP code 429, attempt 1/3"}, 1},
      {{{400, R"({"message":"Event object is invalid"})"}}, 1,
       {"pagerduty: failed HTTP code 400, response was:\n{\"message\":\"Event object is invalid\"}"}, 0},
  };
  for (const auto& c : cases) {
    out_.str("");
    Pauses pauses;
    Receiver rx(c.script);
    util::PagerDutyNotifier n(5s, 3, rx.url("/v2/enqueue"), pauses.fn());
    util::PagerDutySendEventRequest ev;
    ev.RoutingKey = "R0UT1NGKEY";
    ev.EventAction = "trigger";
    n.Notify(ev);
    n.Wait();
    auto seen = rx.seen();
    ASSERT_EQ(seen.size(), c.requests) << c.script[0].status;
    EXPECT_EQ(seen[0].path, "/v2/enqueue");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body)["routing_key"], "R0UT1NGKEY");
    std::string l = log();
    size_t pos = 0;
    for (const auto& line : c.lines) {
      EXPECT_EQ(count(l, line), 1u) << line << "\n" << l;
      size_t at = l.find(line, pos);
      EXPECT_NE(at, std::string::npos) << "out of order: " << line;
      pos = at == std::string::npos ? pos : at;
    }
    if (c.lines.empty()) {
      EXPECT_EQ(l, "");
    }
    EXPECT_EQ(l.find("R0UT1NGKEY"), std::string::npos);
    EXPECT_EQ(pauses.all(), std::vector<util::Duration>(c.pauses, util::kNotifyRetryPause));
  }
}

TEST_F(NotifyTest, PagerDutyTransportError) {
  util::PagerDutyNotifier n(5s, 2, deadURL("/v2/enqueue"), pauses_.fn());
  n.Notify({});
  n.Wait();
  EXPECT_EQ(count(log(), "pagerduty: request: "), 2u) << log();
  EXPECT_EQ(count(log(), "pagerduty: failed attempt 2/2"), 1u) << log();
  EXPECT_EQ(pauses_.all().size(), 2u);
}

TEST_F(NotifyTest, VictorOpsReplies) {
  std::string m = util::log::mask("u");
  struct Case {
    Reply reply;
    std::vector<std::string> lines;
  } cases[] = {
      {{200, R"({"result":"success","entity_id":"x"})"}, {}},
      {{500, R"({"result":"success"})"},
       {"victorops: url=[" + m + "]: failed HTTP code 500, response was:\n{\"result\":\"success\"}"}},
      {{200, "not json"},
       {"victorops: bad json in reply from url=[" + m + "]: not json", "victorops: failed, url=[" + m + "]: \n"}},
      {{200, R"({"result":"failure","message":"Missing fields"})"},
       {"victorops: failed, url=[" + m + "]: Missing fields"}},
      {{400, R"({"result":"failure","message":"bad"})"},
       {"victorops: url=[" + m + "]: failed HTTP code 400", "victorops: failed, url=[" + m + "]: bad"}},
  };
  for (const auto& c : cases) {
    out_.str("");
    Receiver rx({c.reply});
    util::VictorOpsNotifier n(5s, 3, pauses_.fn());
    n.Notify(rx.url("/integrations/generic/20131114/alert/secret/routing"), {"CRITICAL", "e", "t", "s", 7});
    n.Wait();
    auto seen = rx.seen();
    ASSERT_EQ(seen.size(), 1u) << c.reply.body;  // replies are never retried
    EXPECT_EQ(nlohmann::json::parse(seen[0].body)["state_start_time"], 7);
    std::string l = log();
    size_t pos = 0;
    for (const auto& line : c.lines) {
      size_t at = l.find(line, pos);
      EXPECT_NE(at, std::string::npos) << c.reply.body << ": missing " << line << "\n" << l;
      if (at != std::string::npos) pos = at;
    }
    if (c.lines.empty()) {
      EXPECT_EQ(l, "");
    }
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
  EXPECT_TRUE(pauses_.all().empty());
}

TEST_F(NotifyTest, XMattersReplies) {
  std::string m = util::log::mask("u");
  struct Case {
    Reply reply;
    std::string line;  // empty: success
  } cases[] = {
      {{202, R"({"requestId":"1"})"}, ""},
      {{200, ""}, ""},
      {{500, "oops"}, "xmatters: url=[" + m + "]: failed HTTP code 500, response was:\noops"},
      {{302, "", ""}, "xmatters: url=[" + m + "]: failed HTTP code 302"},
  };
  for (const auto& c : cases) {
    out_.str("");
    Receiver rx({c.reply});
    util::XMattersNotifier n(5s, 3, pauses_.fn());
    n.NotifyAlert(rx.url("/api/integration/1/functions/secret/triggers"),
                  {"srv", "critical", "rule", "1", "db", "link", ""});
    n.Wait();
    auto seen = rx.seen();
    ASSERT_EQ(seen.size(), 1u) << c.reply.status;
    EXPECT_EQ(nlohmann::json::parse(seen[0].body)["properties"]["Severity"], "critical");
    if (c.line.empty()) {
      EXPECT_EQ(log(), "");
    } else {
      EXPECT_EQ(count(log(), c.line), 1u) << log();
    }
    EXPECT_EQ(log().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(pauses_.all().empty());
}

TEST_F(NotifyTest, ReadErrorsAreRetried) {
  TruncatingServer srv;
  std::string m = util::log::mask("u");
  util::PagerDutyNotifier pd(5s, 2, srv.url(), pauses_.fn());
  pd.Notify({});
  pd.Wait();
  util::VictorOpsNotifier vo(5s, 2, pauses_.fn());
  vo.Notify(srv.url(), {});
  vo.Wait();
  util::XMattersNotifier xm(5s, 2, pauses_.fn());
  xm.NotifyAlert(srv.url(), {});
  xm.Wait();
  std::string l = log();
  EXPECT_EQ(srv.accepted.load(), 6);
  EXPECT_EQ(count(l, "pagerduty: read: "), 2u) << l;
  EXPECT_EQ(count(l, "victorops: url=[" + m + "], read: "), 2u) << l;
  EXPECT_EQ(count(l, "xmatters: url=[" + m + "], read: "), 2u) << l;
  EXPECT_EQ(count(l, "failed attempt 2/2"), 3u) << l;
  EXPECT_EQ(pauses_.all().size(), 6u);
}

TEST_F(NotifyTest, SlackIgnoresReplyBodyErrors) {
  // Slack does not read the reply: a 200 whose body breaks off is delivered.
  TruncatingServer srv;
  util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses_.fn());
  n.Notify(srv.url(), "x");
  n.Wait();
  EXPECT_EQ(srv.accepted.load(), 1);
  EXPECT_EQ(log(), "");
}

TEST_F(NotifyTest, ConcurrentMessages) {
  Receiver rx({{200, "ok"}});
  util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses_.fn());
  for (int i = 0; i < 20; ++i) n.Notify(rx.url("/hook"), "m" + std::to_string(i));
  n.Wait();
  auto seen = rx.seen();
  ASSERT_EQ(seen.size(), 20u);
  std::set<std::string> bodies;
  for (auto& s : seen) bodies.insert(s.body);
  EXPECT_EQ(bodies.size(), 20u);
}

TEST_F(NotifyTest, SameReplyJudgedPerService) {
  // One delivery routine, a judge per service: the same reply is retried
  // by one service and taken as final by another.
  enum Svc { Slack, PagerDuty, VictorOps, XMatters };
  struct Case {
    Svc svc;
    Reply reply;
    size_t requests, pauses;
    bool logs;  // whether the outcome is logged as a failure
  } cases[] = {
      {Slack, {503, "busy"}, 1, 0, true},     {PagerDuty, {503, "busy"}, 3, 3, true},
      {VictorOps, {503, "busy"}, 1, 0, true}, {XMatters, {503, "busy"}, 1, 0, true},
      {Slack, {200, "ok"}, 1, 0, false},      {PagerDuty, {200, "ok"}, 1, 0, false},
      {VictorOps, {200, "ok"}, 1, 0, true},   {XMatters, {200, "ok"}, 1, 0, false},
      {Slack, {201, "{}"}, 1, 0, true},       {PagerDuty, {201, "{}"}, 1, 0, false},
      {XMatters, {201, "{}"}, 1, 0, false},   {VictorOps, {201, R"({"result":"success"})"}, 1, 0, false},
  };
  for (const auto& c : cases) {
    out_.str("");
    Pauses pauses;
    Receiver rx({c.reply});
    std::string url = rx.url("/hook");
    switch (c.svc) {
      case Slack: {
        util::SlackNotifier n(5s, 3, util::kSlackAPIRoot, pauses.fn());
        n.Notify(url, "x");
        n.Wait();
        break;
      }
      case PagerDuty: {
        util::PagerDutyNotifier n(5s, 3, url, pauses.fn());
        n.Notify({});
        n.Wait();
        break;
      }
      case VictorOps: {
        util::VictorOpsNotifier n(5s, 3, pauses.fn());
        n.Notify(url, {});
        n.Wait();
        break;
      }
      case XMatters: {
        util::XMattersNotifier n(5s, 3, pauses.fn());
        n.NotifyAlert(url, {});
        n.Wait();
        break;
      }
    }
    std::string what = std::to_string(c.svc) + " " + std::to_string(c.reply.status) + " " + c.reply.body;
    EXPECT_EQ(rx.seen().size(), c.requests) << what;
    EXPECT_EQ(pauses.all().size(), c.pauses) << what;
    EXPECT_EQ(!log().empty(), c.logs) << what << "\n" << log();
  }
}
