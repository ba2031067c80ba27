#include "util/metrics/influxdb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http.h"
#include "support/influx.h"
#include "support/loopback.h"
#include "util/log.h"
#include "util/web/server.h"

using namespace util::metrics;
using namespace std::chrono_literals;

namespace {

int64_t nsOf(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
Time nanos(int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }

// Records every batch; while closed, the gate holds Write until it opens.
class FakeClient : public LineClient {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<BatchPoints> written;
    bool gateOpen = true;
    int inWrite = 0;  // writes that have begun
    util::Error fail;
    bool closed = false;
  };
  explicit FakeClient(std::shared_ptr<State> s) : s_(std::move(s)) {}

  util::Error Write(const BatchPoints& bp) override {
    std::unique_lock lk(s_->mu);
    ++s_->inWrite;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return s_->gateOpen; });
    s_->written.push_back(bp);
    return s_->fail;
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<State> s_;
};

Point point(std::string name, std::string field, FieldValue v, Time at = {}) {
  Point p = NewPoint(std::move(name));
  p.AddField(field, std::move(v));
  p.At = at;
  return p;
}

}  // namespace

TEST(InfluxDB, StampsZeroTimeAndDropsBadPointsOnly) {
  auto st = std::make_shared<FakeClient::State>();
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    st->written.clear();
    std::ostringstream logs;
    util::log::Capture cap(logs);
    InfluxDB db;
    ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "vantrel", debug).ok());
    Point noFields = NewPoint("empty");
    noFields.AddTag("k", "v");
    Time before = std::chrono::system_clock::now();
    db.Store({point("now", "n", int64_t{1}), noFields, point("then", "n", int64_t{2}, nanos(1234567890)),
              point("nan", "f", std::nan(""))});
    Time after = std::chrono::system_clock::now();
    db.Close();

    ASSERT_EQ(st->written.size(), 1u);
    const BatchPoints& b = st->written[0];
    EXPECT_EQ(b.conf.Database, "vantrel");
    EXPECT_EQ(b.conf.Precision, "");
    EXPECT_EQ(b.conf.RetentionPolicy, "");
    ASSERT_EQ(b.points.size(), 2u);
    EXPECT_EQ(b.points[0].key, "now");
    EXPECT_GE(b.points[0].ns, nsOf(before));
    EXPECT_LE(b.points[0].ns, nsOf(after));
    EXPECT_EQ(b.points[1].String(), "then n=2i 1234567890");
    const std::string log = logs.str();
    if (debug) {
      EXPECT_NE(log.find("influxdb: point: point without fields is unsupported"), std::string::npos) << log;
      EXPECT_NE(log.find("influxdb: point: NaN is an unsupported value for field f"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("influxdb:"), std::string::npos) << log;
    }
  }
}

TEST(InfluxDB, BatchIsQueuedEvenWithoutValidPoints) {
  auto st = std::make_shared<FakeClient::State>();
  InfluxDB db;
  ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "d", false).ok());
  db.Store({NewPoint("no_fields")});
  db.Store({});
  db.Close();
  ASSERT_EQ(st->written.size(), 2u);
  EXPECT_TRUE(st->written[0].points.empty());
  EXPECT_TRUE(st->written[1].points.empty());
}

// The queue holds 10 batches: with the sender stuck in a write, ten more
// calls return and the next one waits until the sender moves on. Close then
// writes everything, in order.
TEST(InfluxDB, BoundedQueueBlocksAndCloseDrainsInOrder) {
  auto st = std::make_shared<FakeClient::State>();
  st->gateOpen = false;
  InfluxDB db;
  ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "d", false).ok());

  db.Store({point("b", "i", int64_t{0})});
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->inWrite == 1; });  // batch 0 taken by the sender
  }
  for (int i = 1; i <= 10; ++i) db.Store({point("b", "i", int64_t{i})});  // fills the queue

  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    db.Store({point("b", "i", int64_t{11})});
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());  // cannot have returned: the queue is full and the sender is stuck

  std::thread closer([&] { db.Close(); });
  {
    std::lock_guard lk(st->mu);
    st->gateOpen = true;
    st->cv.notify_all();
  }
  blocked.join();
  closer.join();
  EXPECT_TRUE(returned.load());
  std::lock_guard lk(st->mu);
  EXPECT_TRUE(st->closed);
  // Batch 11 was waiting when Close began; it is either written last or dropped.
  ASSERT_GE(st->written.size(), 11u);
  ASSERT_LE(st->written.size(), 12u);
  for (size_t i = 0; i < st->written.size(); ++i) {
    ASSERT_EQ(st->written[i].points.size(), 1u);
    EXPECT_EQ(st->written[i].points[0].fields[0], fmt::format("i={}i", i));
  }
}

TEST(InfluxDB, CloseWaitsForQueuedBatches) {
  auto st = std::make_shared<FakeClient::State>();
  st->gateOpen = false;
  InfluxDB db;
  ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "d", false).ok());
  for (int i = 0; i < 5; ++i) db.Store({point("b", "i", int64_t{i})});
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    db.Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());  // the sender is still stuck in its first write
  {
    std::lock_guard lk(st->mu);
    st->gateOpen = true;
    st->cv.notify_all();
  }
  closer.join();
  EXPECT_EQ(st->written.size(), 5u);
}

TEST(InfluxDB, LifecycleEdges) {
  // Never connected: Store and Close do nothing.
  InfluxDB idle;
  idle.Store({point("x", "f", int64_t{1})});
  idle.Close();

  // A failed Connect leaves nothing running.
  InfluxDB bad;
  for (const char* addr : {"", "ftp://127.0.0.1/", "127.0.0.1"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(bad.Connect(InfluxDBConfig{addr, "", "", "d", false}).ok());
  }
  bad.Store({point("x", "f", int64_t{1})});
  bad.Close();

  // After Close, points are dropped and Close again is harmless.
  auto st = std::make_shared<FakeClient::State>();
  InfluxDB db;
  ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "d", false).ok());
  EXPECT_FALSE(db.Connect(std::make_unique<FakeClient>(st), "d", false).ok());  // only once
  db.Store({point("before", "f", int64_t{1})});
  db.Close();
  db.Store({point("after", "f", int64_t{1})});
  db.Close();
  ASSERT_EQ(st->written.size(), 1u);
  EXPECT_EQ(st->written[0].points[0].key, "before");
}

TEST(InfluxDB, WriteErrorsAreLoggedInDebugOnly) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    auto st = std::make_shared<FakeClient::State>();
    st->fail = util::Error("server said no");
    std::ostringstream logs;
    util::log::Capture cap(logs);
    InfluxDB db;
    ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "d", debug).ok());
    db.Store({point("a", "f", int64_t{1})});
    db.Store({point("b", "f", int64_t{1})});  // written after the failed one: no retry, no stop
    db.Close();
    EXPECT_EQ(st->written.size(), 2u);
    EXPECT_EQ(logs.str().find("influxdb: write: server said no") != std::string::npos, debug) << logs.str();
  }
}

TEST(InfluxDB, ManyThreadsStore) {
  auto st = std::make_shared<FakeClient::State>();
  InfluxDB db;
  ASSERT_TRUE(db.Connect(std::make_unique<FakeClient>(st), "d", false).ok());
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&db, t] {
      for (int i = 0; i < 200; ++i) db.Store({point("p", "v", int64_t{t * 1000 + i})});
    });
  }
  for (auto& t : ts) t.join();
  db.Close();
  std::set<std::string> seen;
  for (const auto& b : st->written)
    for (const auto& p : b.points) seen.insert(p.fields[0]);
  EXPECT_EQ(st->written.size(), 1600u);
  EXPECT_EQ(seen.size(), 1600u);
}

// host:port gives the UDP client, an http:// URL the HTTP client.
TEST(InfluxDB, ConnectChoosesTheClientFromTheAddress) {
  testsupport::UDPReceiver rx;
  {
    InfluxDB db;
    ASSERT_TRUE(db.Connect(InfluxDBConfig{"localhost:" + std::to_string(rx.port()), "u", "p", "d", false}).ok());
    db.Store({point("over_udp", "f", int64_t{1}, nanos(5))});
    db.Close();
  }
  auto d = rx.receive();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "over_udp f=1i 5\n");

  std::vector<std::string> got;
  std::mutex mu;
  util::web::Server srv([&](const util::web::Request& req, util::web::Response& res) {
    std::lock_guard lk(mu);
    got.push_back(req.method + " " + req.path + "|" + testsupport::query_value(req.query, "db") + "|" +
                  req.headers.get("Authorization") + "|" + req.body);
    res.status = 204;
  });
  ASSERT_TRUE(srv.Start("127.0.0.1", 0).ok());
  int port = srv.port();
  {
    InfluxDB db;
    ASSERT_TRUE(db.Connect(InfluxDBConfig{"http://127.0.0.1:" + std::to_string(port), "metrics", "s3cret", "vdb", false}).ok());
    db.Store({point("over_http", "f", int64_t{1}, nanos(6))});
    db.Close();
  }
  EXPECT_TRUE(srv.Stop(std::chrono::seconds(5)).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "POST /write|vdb|Basic bWV0cmljczpzM2NyZXQ=|over_http f=1i 6\n");
}

// A server that accepts connections and never answers must not hold the
// sender: every write ends at the time-out, and Close returns.
TEST(InfluxDB, StalledOrMissingServerDoesNotHoldTheSender) {
  testsupport::SilentTCP silent;
  const int refused = testsupport::free_tcp_port();
  struct Case {
    const char* name;
    int port;
    const char* error;
  };
  const Case cases[] = {{"never answers", silent.port(), "timed out"}, {"refused", refused, "connect"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::ostringstream logs;
    util::log::Capture cap(logs);
    InfluxDB db;
    db.SetHTTPTimeout(200ms);
    ASSERT_TRUE(db.Connect(InfluxDBConfig{"http://127.0.0.1:" + std::to_string(tc.port), "", "", "d", true}).ok());
    for (int i = 0; i < 3; ++i) db.Store({point("lost", "f", int64_t{i})});
    db.Close();
    const std::string log = logs.str();
    size_t lines = 0;
    for (size_t pos = 0; (pos = log.find("influxdb: write: ", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find(tc.error), std::string::npos) << log;
  }
}

// ---- against a real InfluxDB 1.x (scripts/test starts one) ----

namespace {

// The awkward point: names, tags and fields that all need escaping.
Point awkwardPoint(const std::string& measurement) {
  Point p = NewPoint(measurement + ",x y=z\\q");
  p.AddTag("t k=,", "v a,l=");
  p.AddTag("mid", "a\\b");
  p.AddTag("esc", "x\\y z,w\\\\q=");
  p.AddField("f k=,", int64_t{-9007199254740993});
  p.AddField("s", std::string("q\"uo\\te\nnl \\"));
  p.AddField("yes", true);
  p.AddField("no", false);
  p.AddField("big", 1.5e300);
  p.AddField("two", 2.0);
  p.AddField("frac", -0.125);
  p.At = nanos(1700000000123456789);
  return p;
}

void checkAwkward(const std::map<std::string, nlohmann::json>& row) {
  EXPECT_EQ(row.at("time").get<int64_t>(), 1700000000123456789);
  EXPECT_EQ(row.at("t k=,").get<std::string>(), "v a,l=");
  EXPECT_EQ(row.at("mid").get<std::string>(), "a\\b");
  EXPECT_EQ(row.at("esc").get<std::string>(), "x\\y z,w\\\\q=");
  EXPECT_EQ(row.at("f k=,").get<int64_t>(), -9007199254740993);
  EXPECT_EQ(row.at("s").get<std::string>(), "q\"uo\\te\nnl \\");
  EXPECT_EQ(row.at("yes").get<bool>(), true);
  EXPECT_EQ(row.at("no").get<bool>(), false);
  EXPECT_DOUBLE_EQ(row.at("big").get<double>(), 1.5e300);
  EXPECT_DOUBLE_EQ(row.at("two").get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(row.at("frac").get<double>(), -0.125);
}

}  // namespace

TEST(InfluxDBServer, HTTPWritesReadBack) {
  testsupport::InfluxServer srv = testsupport::InfluxServer::fromEnv();
  if (!srv.ok()) GTEST_SKIP() << "VANTREL_TEST_INFLUX_HTTP/UDP/DB unset: no InfluxDB server (scripts/test starts one)";
  const std::string dbname = testsupport::uniqueName("vt_http");
  ASSERT_EQ(srv.query("", "CREATE DATABASE " + testsupport::quoteIdent(dbname))["results"][0].value("error", ""), "");
  const std::string m = testsupport::uniqueName("m");

  InfluxDB db;
  ASSERT_TRUE(db.Connect(InfluxDBConfig{srv.http, "metrics", "unused", dbname, true}).ok());
  Time before = std::chrono::system_clock::now();
  Point stamped = NewPoint(m + "_now");
  stamped.AddTag("op", "report");
  stamped.AddField("status", int64_t{200});
  stamped.AddField("elapsed", 0.25);
  db.Store({awkwardPoint(m), NewPoint(m + "_nofields"), stamped});
  Time after = std::chrono::system_clock::now();
  db.Close();

  auto rows = srv.rows(dbname, "SELECT * FROM " + testsupport::quoteIdent(m + ",x y=z\\q"));
  ASSERT_EQ(rows.size(), 1u);
  checkAwkward(rows[0]);

  rows = srv.rows(dbname, "SELECT * FROM " + testsupport::quoteIdent(m + "_now"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("op"), "report");
  EXPECT_EQ(rows[0].at("status").get<int64_t>(), 200);
  EXPECT_DOUBLE_EQ(rows[0].at("elapsed").get<double>(), 0.25);
  const int64_t ts = rows[0].at("time").get<int64_t>();
  EXPECT_GE(ts, nsOf(before));
  EXPECT_LE(ts, nsOf(after));

  EXPECT_TRUE(srv.rows(dbname, "SELECT * FROM " + testsupport::quoteIdent(m + "_nofields")).empty());
  srv.query("", "DROP DATABASE " + testsupport::quoteIdent(dbname));
}

TEST(InfluxDBServer, UDPWritesReadBack) {
  testsupport::InfluxServer srv = testsupport::InfluxServer::fromEnv();
  if (!srv.ok()) GTEST_SKIP() << "VANTREL_TEST_INFLUX_HTTP/UDP/DB unset: no InfluxDB server (scripts/test starts one)";
  const std::string m = testsupport::uniqueName("udp");

  // Enough small points for several datagrams, plus one point too wide for
  // a single datagram, which travels split by fields.
  std::vector<Point> pts;
  pts.push_back(awkwardPoint(m));
  for (int i = 0; i < 40; ++i) {
    Point p = NewPoint(m + "_small");
    p.AddTag("i", std::to_string(i));
    p.AddField("n", int64_t{i});
    p.At = nanos(1700000000000000000 + i);
    pts.push_back(p);
  }
  Point wide = NewPoint(m + "_wide");
  for (int i = 0; i < 60; ++i) wide.AddField(fmt::format("field_{:02}", i), int64_t{i});
  wide.At = nanos(1700000000000000000);
  pts.push_back(wide);

  InfluxDB db;
  ASSERT_TRUE(db.Connect(InfluxDBConfig{srv.udp, "", "", "ignored over udp", true}).ok());
  db.Store(pts);
  db.Close();

  // The server batches what arrives over UDP; wait until all of it is readable.
  std::vector<std::map<std::string, nlohmann::json>> small, wideRows, awkward;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    small = srv.rows(srv.udpDB, "SELECT * FROM " + testsupport::quoteIdent(m + "_small"));
    wideRows = srv.rows(srv.udpDB, "SELECT * FROM " + testsupport::quoteIdent(m + "_wide"));
    awkward = srv.rows(srv.udpDB, "SELECT * FROM " + testsupport::quoteIdent(m + ",x y=z\\q"));
    if (small.size() == 40 && awkward.size() == 1 && wideRows.size() == 1 && wideRows[0].size() == 61) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(small.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(small[i].at("time").get<int64_t>(), 1700000000000000000 + i);
    EXPECT_EQ(small[i].at("n").get<int64_t>(), i);
    EXPECT_EQ(small[i].at("i").get<std::string>(), std::to_string(i));
  }
  ASSERT_EQ(wideRows.size(), 1u);
  EXPECT_EQ(wideRows[0].size(), 61u);  // time and all 60 fields
  EXPECT_EQ(wideRows[0].at("field_59").get<int64_t>(), 59);
  ASSERT_EQ(awkward.size(), 1u);
  checkAwkward(awkward[0]);
}
