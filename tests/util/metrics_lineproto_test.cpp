#include "util/metrics/lineproto.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/loopback.h"
#include "util/web/server.h"

using namespace util::metrics;
using Tags = std::map<std::string, std::string>;
using Fields = std::map<std::string, FieldValue>;

namespace {

Time nanos(int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }

std::string line(std::string_view name, const Tags& tags, const Fields& fields, int64_t ns) {
  auto p = NewLinePoint(name, &tags, &fields, nanos(ns));
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? p->String() : "";
}

BatchPoints batch(std::string db, std::vector<LinePoint> pts) {
  auto b = NewBatchPoints({std::move(db), "", "", ""});
  EXPECT_TRUE(b.ok());
  b->points = std::move(pts);
  return std::move(*b);
}

LinePoint lp(std::string_view name, const Fields& fields, int64_t ns = 1, const Tags& tags = {}) {
  auto p = NewLinePoint(name, &tags, &fields, nanos(ns));
  EXPECT_TRUE(p.ok()) << p.error().message();
  return *p;
}

// A loopback HTTP server that records write requests and answers with a
// status of the test's choice.
struct FakeInflux {
  int status = 204;
  std::string answer;
  std::mutex mu;
  std::vector<util::web::Request> got;
  util::web::Server srv{[this](const util::web::Request& req, util::web::Response& res) {
    std::lock_guard lk(mu);
    got.push_back(req);
    res.status = status;
    if (!answer.empty()) {
      res.headers.set("Content-Type", "application/json");
      res.body = answer;
    }
  }};
  int port = 0;

  FakeInflux() {
    EXPECT_TRUE(srv.Start("127.0.0.1", 0).ok());
    port = srv.port();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(LineProtocol, Encoding) {
  struct Case {
    const char* name;
    std::string measurement;
    Tags tags;
    Fields fields;
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {"float", "cpu", {}, {{"value", 1.5}}, 1, "cpu value=1.5 1"},
      {"types, fields sorted",
       "m",
       {},
       {{"i", int64_t{-42}}, {"b", true}, {"c", false}, {"f", 2.0}, {"e", 1.5e300}, {"s", std::string("x")}},
       1700000000123456789,
       "m b=true,c=false,e=1.5e+300,f=2,i=-42i,s=\"x\" 1700000000123456789"},
      {"measurement escapes", "a b,c=d", {}, {{"f", int64_t{1}}}, 5, "a\\ b\\,c=d f=1i 5"},
      {"tags sorted and escaped",
       "m",
       {{"z", "1"}, {"a b", "x,y=z"}},
       {{"f", int64_t{1}}},
       5,
       "m,a\\ b=x\\,y\\=z,z=1 f=1i 5"},
      {"empty tags left out", "m", {{"", "v"}, {"k", ""}, {"t", "v"}}, {{"f", int64_t{1}}}, 5, "m,t=v f=1i 5"},
      {"field key escapes", "m", {}, {{"f k=,", int64_t{1}}}, 5, "m f\\ k\\=\\,=1i 5"},
      {"string escapes", "m", {}, {{"s", std::string("q\"uo\\te\nnl\\")}}, 5, "m s=\"q\\\"uo\\\\te\nnl\\\\\" 5"},
      {"inner backslash kept", "m\\x", {{"t", "a\\b"}}, {{"f", int64_t{1}}}, 5, "m\\x,t=a\\b f=1i 5"},
      {"equals and backslashes in measurement", "m=\\=\\\\x", {}, {{"f", int64_t{1}}}, 5, "m=\\=\\\\x f=1i 5"},
      {"time before 1970", "m", {}, {{"f", int64_t{1}}}, -1000, "m f=1i -1000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(line(tc.measurement, tc.tags, tc.fields, tc.ns), tc.want);
  }
}

TEST(LineProtocol, PointsItCannotCarry) {
  struct Case {
    const char* name;
    std::string measurement;
    Tags tags;
    std::optional<Fields> fields;
    const char* error;
  };
  const Fields one{{"f", int64_t{1}}};
  const Case cases[] = {
      {"no name", "", {}, one, "without measurement name"},
      {"no field map", "m", {}, std::nullopt, "without fields"},
      {"empty field map", "m", {}, Fields{}, "without fields"},
      {"field without name", "m", {}, Fields{{"", int64_t{1}}}, "non-empty names"},
      {"NaN", "m", {}, Fields{{"f", std::nan("")}}, "NaN"},
      {"infinity", "m", {}, Fields{{"f", -HUGE_VAL}}, "Inf"},
      {"line break in measurement", "m\nx", {}, one, "line break"},
      {"trailing backslash in measurement", "m\\", {}, one, "backslash"},
      {"line break in tag key", "m", {{"k\n", "v"}}, one, "line break"},
      {"trailing backslash in tag value", "m", {{"k", "v\\"}}, one, "backslash"},
      {"trailing backslash in field key", "m", {}, Fields{{"f\\", int64_t{1}}}, "backslash"},
      {"backslash before space in measurement", "m\\ x", {}, one, "backslash before ' '"},
      {"backslash before comma in tag value", "m", {{"k", "a\\,b"}}, one, "backslash before ','"},
      {"backslash before equals in tag key", "m", {{"k\\=", "v"}}, one, "backslash before '='"},
      {"backslash before equals in field key", "m", {}, Fields{{"a\\=b", int64_t{1}}}, "backslash before '='"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = NewLinePoint(tc.measurement, &tc.tags, tc.fields ? &*tc.fields : nullptr, nanos(1));
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find(tc.error), std::string::npos) << p.error().message();
  }
}

TEST(LineProtocol, SplitKeepsKeyAndTimeAndEveryField) {
  Fields fields;
  for (int i = 0; i < 40; ++i) fields[fmt::format("field{:02}", i)] = int64_t{1234567890};
  LinePoint p = lp("wide", fields, 1700000000000000000, {{"host", "a"}});
  ASSERT_GT(p.String().size(), 511u);
  auto pieces = p.Split(511);
  ASSERT_GT(pieces.size(), 1u);
  std::vector<std::string> all;
  for (const auto& piece : pieces) {
    EXPECT_LE(piece.String().size(), 511u);
    EXPECT_EQ(piece.key, p.key);
    EXPECT_EQ(piece.ns, p.ns);
    all.insert(all.end(), piece.fields.begin(), piece.fields.end());
  }
  EXPECT_EQ(all, p.fields);
}

TEST(LineProtocol, BatchPrecision) {
  EXPECT_TRUE(NewBatchPoints({"db", "", "", ""}).ok());
  EXPECT_TRUE(NewBatchPoints({"db", "ms", "", ""}).ok());
  EXPECT_FALSE(NewBatchPoints({"db", "weeks", "", ""}).ok());
}

TEST(UDPClient, Addresses) {
  testsupport::UDPReceiver rx;
  const std::string port = std::to_string(rx.port());
  for (const std::string& good : {"127.0.0.1:" + port, "localhost:" + port, ":" + port}) {
    SCOPED_TRACE(good);
    auto c = NewUDPClient(good);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE((*c)->Write(batch("db", {lp("addr", {{"f", int64_t{1}}})})).ok());
    auto d = rx.receive();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, "addr f=1i 1\n");
  }
  for (const std::string& bad : {"http://127.0.0.1:" + port, std::string("127.0.0.1"), std::string("127.0.0.1:http"),
                                 std::string("127.0.0.1:99999"), "[::1:" + port, std::string(), "a/b:" + port}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewUDPClient(bad).ok());
  }
}

TEST(UDPClient, DatagramsHoldAtMost512BytesOfWholeLines) {
  testsupport::UDPReceiver rx;
  auto c = NewUDPClient("127.0.0.1:" + std::to_string(rx.port()));
  ASSERT_TRUE(c.ok()) << c.error().message();

  std::vector<LinePoint> pts;
  std::multiset<std::string> want;  // every line the receiver must see
  for (int i = 0; i < 60; ++i) {
    pts.push_back(lp("small", {{"n", int64_t{i}}, {"s", std::string("some text")}}, 1000 + i, {{"i", std::to_string(i)}}));
    want.insert(pts.back().String());
  }
  Fields wide;
  for (int i = 0; i < 50; ++i) wide[fmt::format("f{:02}", i)] = std::string("0123456789");
  pts.push_back(lp("wide", wide, 7));
  for (const auto& piece : pts.back().Split(511)) want.insert(piece.String());
  pts.push_back(lp("huge", {{"s", std::string(600, 'x')}}, 8));  // cannot fit
  pts.push_back(lp("last", {{"f", int64_t{1}}}, 9));
  want.insert(pts.back().String());

  auto e = (*c)->Write(batch("db", pts));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("larger than a datagram of 512 bytes"), std::string::npos) << e.message();

  std::multiset<std::string> got;
  size_t datagrams = 0;
  while (got.size() < want.size()) {
    auto d = rx.receive();
    ASSERT_TRUE(d.has_value()) << "got " << got.size() << " of " << want.size() << " lines";
    ++datagrams;
    EXPECT_LE(d->size(), 512u);
    ASSERT_TRUE(d->ends_with('\n'));
    size_t start = 0;
    for (size_t nl; (nl = d->find('\n', start)) != std::string::npos; start = nl + 1) {
      got.insert(d->substr(start, nl - start));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(datagrams, 5u);
  EXPECT_FALSE(rx.receive(std::chrono::milliseconds(200)).has_value());  // nothing more (no huge line)
}

TEST(HTTPClient, PostsToWriteWithDatabaseAndCredentials) {
  FakeInflux fake;
  struct Case {
    const char* name;
    std::string addr;
    std::string user;
    std::string path;
    bool auth;
  };
  const Case cases[] = {
      {"plain", fake.url(), "", "/write", false},
      {"prefix and trailing slash", fake.url() + "/influx/", "", "/influx/write", false},
      {"credentials", fake.url(), "metrics", "/write", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewHTTPClient({tc.addr, tc.user, "s3cret", std::chrono::seconds(5)});
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto e = (*c)->Write(batch("my db", {lp("a", {{"f", int64_t{1}}}, 1), lp("b", {{"g", true}}, 2)}));
    ASSERT_TRUE(e.ok()) << e.message();
    std::lock_guard lk(fake.mu);
    ASSERT_FALSE(fake.got.empty());
    const auto& req = fake.got.back();
    EXPECT_EQ(req.path, tc.path);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(testsupport::query_value(req.query, "db"), "my db");
    EXPECT_EQ(req.body, "a f=1i 1\nb g=true 2\n");
    if (tc.auth) {
      EXPECT_EQ(req.headers.get("Authorization"), "Basic bWV0cmljczpzM2NyZXQ=");
    } else {
      EXPECT_FALSE(req.headers.has("Authorization"));
    }
  }
}

TEST(HTTPClient, Failures) {
  FakeInflux fake;
  fake.status = 404;
  fake.answer = "{\"error\":\"database not found: \\\"nope\\\"\"}\n";
  testsupport::SilentTCP silent;
  const int refused = testsupport::free_tcp_port();
  struct Case {
    const char* name;
    std::string addr;
    const char* error;
  };
  const Case cases[] = {
      {"error status", fake.url(), "status 404: {\"error\":\"database not found"},
      {"server never answers", "http://127.0.0.1:" + std::to_string(silent.port()), "timed out"},
      {"connection refused", "http://u:hunter2@127.0.0.1:" + std::to_string(refused), "post http://u:********@127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewHTTPClient({tc.addr, "", "", std::chrono::milliseconds(300)});
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto e = (*c)->Write(batch("nope", {lp("a", {{"f", int64_t{1}}})}));
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(tc.error), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("hunter2"), std::string::npos) << e.message();
  }
}

TEST(HTTPClient, RejectsAddressesThatAreNotHTTPURLs) {
  for (const char* bad : {"", "127.0.0.1:8086", "ftp://127.0.0.1/", "http://", "http:///write", "unix:///tmp/s"}) {
    SCOPED_TRACE(bad);
    auto c = NewHTTPClient({bad, "", "", std::chrono::seconds(1)});
    EXPECT_FALSE(c.ok());
  }
  EXPECT_TRUE(NewHTTPClient({"HTTPS://127.0.0.1:8086", "", "", std::chrono::seconds(1)}).ok());
}
