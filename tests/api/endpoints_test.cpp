// Designated initialisers leave the other fields zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The two JSON endpoints over a loopback HTTP server, with stub
// implementations of the contracts.
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "support/http.h"
#include "support/points.h"
#include "util/log.h"
#include "util/web/json.h"
#include "util/web/server.h"

namespace {

using util::web::Request;

// Reads the file byte for byte, so line ends stay as they are. A file that cannot be opened gives
// an empty string rather than a failure; ReportBody would then find no timestamp and its replace
// would throw std::out_of_range.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records what reaches the implementation and answers with whatever the test has set. The server
// is given this very object, since the mutex makes it uncopyable, so a test can change the status
// between requests and read the vectors once Post has returned.
class StubRest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const Request& r, api::ReqQuick req) override {
    // The handler runs while the test's own thread waits in Post, so the recording is guarded by
    // the mutex.
    std::lock_guard lock(mu);
    quicks.push_back(std::move(req));
    return {quick_answer, quick_status};
  }
  int Report(api::ReqReport req) override {
    std::lock_guard lock(mu);
    reports.push_back(std::move(req));
    return report_status;
  }

  std::mutex mu;
  std::vector<api::ReqReport> reports;
  std::vector<api::ReqQuick> quicks;
  int report_status = 200;
  api::RespQuick quick_answer;
  int quick_status = 200;
};

// Stands in for the browser API. An operation notes its name through called(), and those without a
// special answer return the shared status, which lets a single table of cases check the dispatch.
class StubWeb : public api::WebV1 {
 public:
  using R = const Request&;
  std::pair<api::WRespAddAlertingRule, int> AddAlertingRule(R, api::WReqAddAlertingRule req) override {
    // The result of called() is dropped: this operation answers 200 whatever status holds, as
    // QueryTS does, and WebOperationsDispatch allows for both.
    called("AddAlertingRule");
    api::WRespAddAlertingRule resp;
    resp.Settings.Version = 1;
    resp.Settings.Rules.push_back(req.Rule);
    resp.Status.Version = 1;
    // RuleStatus is a list of lists, so the inner list has to be spelt out; one entry in one list
    // is written as [[{"status":0,"value":1.5}]].
    resp.Status.RuleStatus.push_back(util::json::List<api::AlertingRuleStatus>{{.Status = 0, .Value = 1.5}});
    return {resp, 200};
  }
  std::pair<api::WRespAddAlertingRule, int> DeleteAlertingRule(R, api::WReqDeleteAlertingRule) override {
    return {{}, called("DeleteAlertingRule")};
  }
  int DeleteQuick(R, api::WReqDeleteQuick) override { return called("DeleteQuick"); }
  int DeleteServer(R, api::WReqDeleteServer) override { return called("DeleteServer"); }
  int DeleteUser(R, api::WReqDeleteUser) override { return called("DeleteUser"); }
  std::pair<api::WRespGetSharingInfo, int> GetSharingInfo(R, api::WReqGetSharingInfo) override {
    return {{}, called("GetSharingInfo")};
  }
  std::pair<api::WRespQueryTS, int> QueryTS(R, api::WReqQueryTS req) override {
    called("QueryTS");
    api::WRespQueryTS resp;
    // Gives one row per requested series, made from the request itself, so the answer proves that
    // both From and the metric were decoded: from 1718000000 and metric 3 give [1718000000,3.5].
    for (const auto& s : req.Series) resp.Data.push_back({req.From, double(s.Metric) + 0.5});
    return {resp, 200};
  }
  int ResendInvite(R, api::WReqResendInvite) override { return called("ResendInvite"); }
  int ResendVerificationEmail(R) override { return called("ResendVerificationEmail"); }
  std::pair<api::WRespShareServer, int> ShareServer(R, api::WReqShareServer) override {
    return {{.Code = 2}, called("ShareServer")};
  }
  std::pair<api::WRespTimeRangeStmts, int> TimeRangeStmts(R, api::WReqTimeRangeStmts) override {
    return {{}, called("TimeRangeStmts")};
  }
  std::pair<api::WRespTopK, int> TopK(R r, api::WReqTopK req) override {
    // called() takes mu itself, and std::mutex is not recursive, so it has to run before the lock
    // below; with the two swapped, the request would hang.
    called("TopK");
    std::lock_guard lock(mu);
    topk.push_back(req);
    methods.push_back(r.method);
    // TopK has its own status and answer, apart from the shared status, so a test can pair an
    // error status with a record.
    return {topk_answer, topk_status};
  }
  int UnshareServer(R, api::WReqUnshareServer) override { return called("UnshareServer"); }
  int UpdateCAAlertingRules(R, api::WReqUpdateCAAlertingRules) override { return called("UpdateCAAlertingRules"); }
  int UpdateCANotificationSettings(R, api::WReqUpdateNotificationSettings) override {
    return called("UpdateCANotificationSettings");
  }
  int UpdateNotificationSettings(R, api::WReqUpdateNotificationSettings) override {
    return called("UpdateNotificationSettings");
  }
  int UpdatePassword(R, api::WReqUpdatePassword) override { return called("UpdatePassword"); }

  // Notes the operation and hands back the shared status in one step, so a stub method can return
  // the result directly. Must not be called with mu held.
  int called(const std::string& name) {
    std::lock_guard lock(mu);
    calls.push_back(name);
    return status;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<api::WReqTopK> topk;
  std::vector<std::string> methods;
  api::WRespTopK topk_answer;
  int topk_status = 200;
  int status = 200;
};

// Passes the key format check that the empty key of "{}" fails in BadBodies.
const std::string kKey = "abcdefghijklmnopqrstu1";

class Endpoints : public ::testing::Test {
 protected:
  // Tests begin with default options and a storer; one that needs something else calls Start
  // again, which replaces this server.
  void SetUp() override { Start({}); }
  // Stopping here, before the members are destroyed, lets requests in progress finish while the
  // stubs and the storer still exist.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop(std::chrono::seconds(5)).ok());
    }
  }

  // Can be called again within a test: it stops the running server, builds new API servers over
  // the same stubs and storer, and listens on a new port. Recordings made before the restart
  // therefore stay in the stubs.
  void Start(util::web::ServerOptions opts, bool with_storer = true) {
    if (server_) {
      EXPECT_TRUE(server_->Stop(std::chrono::seconds(5)).ok());
    }
    rest_srv_ = api::NewRestV1Server("/api/v1/", rest_);
    web_srv_ = api::NewWebV1Server("/web/v1/", web_);
    if (with_storer) {
      rest_srv_->SetMetricStorer(storer_);
      web_srv_->SetMetricStorer(storer_);
    }
    // The handler captures copies of the shared pointers, so the API servers live as long as the
    // handler does, even after a later Start has assigned new ones to the members.
    auto rest = rest_srv_;
    auto web = web_srv_;
    server_ = std::make_unique<util::web::Server>(
        [rest, web](const Request& r, util::web::Response& w) {
          // Only the prefix "/web/" selects the browser API; other paths go to the REST server,
          // which answers 404 itself for what it does not know.
          if (r.path.starts_with("/web/")) web->ServeHTTP(r, w);
          else rest->ServeHTTP(r, w);
        },
        opts);
    // Port 0 lets the system pick a free port, so the base address can only be built after Start,
    // from the port really bound.
    ASSERT_TRUE(server_->Start("127.0.0.1", 0).ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // Only a transport failure counts as an error here. A 400 or 404 is a normal result, which the
  // caller checks.
  testsupport::HttpResponse Post(const std::string& path, const std::string& body,
                                 const std::vector<std::string>& headers = {}, const std::string& method = "POST") {
    auto r = testsupport::http_request(method, base_ + path, body, headers);
    EXPECT_EQ(r.error, "");
    return r;
  }

  // Puts the timestamp into the fixture and wraps it with a key and a server name. The 16 is the
  // length of the text searched for, 6 characters up to the digits plus 10 digits, so the fixture
  // must keep this exact spelling, with the blank after the colon. The first match is the one
  // replaced.
  std::string ReportBody(int64_t at = 1718281500) {
    std::string data = ReadFixture("report.json");
    auto pos = data.find("\"at\": 1718281500");
    data.replace(pos, 16, "\"at\": " + std::to_string(at));
    return R"({"apikey":")" + kKey + R"(","server":"db-1","data":)" + data + "}";
  }

  // Takes the point of the latest request, so it is called once after each request whose point is
  // checked; a point left behind would be mixed up with the next one. EXPECT does not end the
  // test, hence the empty Point in place of an element of an empty list.
  util::metrics::Point OnePoint() {
    auto points = storer_->take(1);
    EXPECT_EQ(points.size(), 1u);
    return points.empty() ? util::metrics::Point{} : points[0];
  }

  StubRest rest_;
  StubWeb web_;
  // Kept across restarts, so a test can still look into it after starting a server that was never
  // given it.
  std::shared_ptr<testsupport::PointStore> storer_ = std::make_shared<testsupport::PointStore>();
  std::shared_ptr<api::RestV1Server> rest_srv_;
  std::shared_ptr<api::WebV1Server> web_srv_;
  std::unique_ptr<util::web::Server> server_;
  std::string base_;
};

// The headers of an answer written after the implementation has run, whatever its status; refusals
// before that point have the form checked by ExpectPlainError.
void ExpectJSONHeaders(const testsupport::HttpResponse& r) {
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// The form of a refusal made before the implementation is called: the bare text with a line end.
// The cause goes to the log alone, so the tests look for it there.
void ExpectPlainError(const testsupport::HttpResponse& r, long status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Endpoints, ReportDecodedAndAnswered) {
  rest_.report_status = 200;
  auto r = Post("/api/v1/report", ReportBody());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  ExpectJSONHeaders(r);
  ASSERT_EQ(rest_.reports.size(), 1u);
  const auto& rep = rest_.reports[0];
  EXPECT_EQ(rep.APIKey, kKey);
  EXPECT_EQ(rep.Server, "db-1");
  EXPECT_EQ(rep.Data.Tables.size(), 2u);
  EXPECT_EQ(rep.Data.Settings.at("server_version").Setting, "15.7");

  auto p = OnePoint();
  EXPECT_EQ(p.Name, "restless");
  // The API server leaves the time unset in the point it hands to the storer.
  EXPECT_EQ(p.At, util::metrics::Time{});
  ASSERT_TRUE(p.Tags);
  EXPECT_EQ(*p.Tags, (std::map<std::string, std::string>{{"api", "RestV1"}, {"method", "report"}}));
  ASSERT_TRUE(p.Fields);
  // Exactly two fields, so a field added to the point fails here until the test is changed too.
  EXPECT_EQ(p.Fields->size(), 2u);
  EXPECT_EQ(std::get<int64_t>(p.Fields->at("code")), 200);
  EXPECT_GE(std::get<double>(p.Fields->at("elapsed_millis")), 0.0);

  // Status codes of the implementation pass through.
  rest_.report_status = 429;
  r = Post("/api/v1/report", ReportBody());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(std::get<int64_t>(OnePoint().Fields->at("code")), 429);
}

// The two error texts tell the stages apart: "gzip error" when the gzip header cannot be read,
// "read error" when the stream or the JSON in it fails later on.
TEST_F(Endpoints, GzipBodies) {
  auto gz = testsupport::gzip(ReportBody());
  auto r = Post("/api/v1/report", gz, {"Content-Encoding: gzip"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  ASSERT_EQ(rest_.reports.size(), 1u);
  EXPECT_EQ(rest_.reports[0].Data.Indexes.size(), 2u);

  std::ostringstream log;
  {
    util::log::Capture capture(log);
    // Another spelling of the header: the body is read as it is.
    r = Post("/api/v1/report", gz, {"Content-Encoding: GZIP"});
    ExpectPlainError(r, 400, "read error");
    // Not gzip at all.
    r = Post("/api/v1/report", ReportBody(), {"Content-Encoding: gzip"});
    ExpectPlainError(r, 400, "gzip error");
    // Empty body: no gzip header to read.
    r = Post("/api/v1/report", "", {"Content-Encoding: gzip"});
    ExpectPlainError(r, 400, "gzip error");
    // A good header, then a cut stream.
    r = Post("/api/v1/report", gz.substr(0, gz.size() / 2), {"Content-Encoding: gzip"});
    ExpectPlainError(r, 400, "read error");
  }
  // Still the one report from the start: none of the four refused bodies reached the stub.
  EXPECT_EQ(rest_.reports.size(), 1u);
  EXPECT_NE(log.str().find("RestV1.Report: ip=127.0.0.1 gzip error: "), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("RestV1.Report: ip=127.0.0.1 read error: "), std::string::npos) << log.str();
  // Refused requests: a point with the method, without a code. Points are
  // stored after each answer is written, so their order is not fixed.
  auto points = storer_->take(5);
  ASSERT_EQ(points.size(), 5u);
  int with_code = 0;
  for (const auto& p : points) {
    EXPECT_EQ(p.Tags->at("method"), "report");
    EXPECT_EQ(p.Fields->count("elapsed_millis"), 1u);
    with_code += static_cast<int>(p.Fields->count("code"));
  }
  // Five requests were sent and only the first got as far as the implementation, so a single point
  // carries a code.
  EXPECT_EQ(with_code, 1);
}

// Covers both stages of refusal. An empty body, cut JSON or a number in place of a string fails
// while decoding ("read error"); a body that decodes but breaks a rule on its content is an
// "invalid request".
TEST_F(Endpoints, BadBodies) {
  std::ostringstream log;
  {
    util::log::Capture capture(log);
    ExpectPlainError(Post("/api/v1/report", ""), 400, "read error");
    ExpectPlainError(Post("/api/v1/report", "{\"apikey\":"), 400, "read error");
    ExpectPlainError(Post("/api/v1/report", R"({"apikey":7})"), 400, "read error");
    ExpectPlainError(Post("/api/v1/report", "{}"), 400, "invalid request");
    // 1262304000 is the start of 2010 in UTC, which is the year the log line below must name.
    ExpectPlainError(Post("/api/v1/report", ReportBody(1262304000)), 400, "invalid request");
    ExpectPlainError(Post("/api/v1/quick", R"({"data":{"meta":{"version":"1.0.0"}}})"), 400, "invalid request");
  }
  EXPECT_TRUE(rest_.reports.empty());
  EXPECT_TRUE(rest_.quicks.empty());
  const std::string text = log.str();
  EXPECT_NE(text.find("RestV1.Report: ip=127.0.0.1 read error: EOF"), std::string::npos) << text;
  EXPECT_NE(text.find("RestV1.Report: ip=127.0.0.1 invalid request: invalid api key format"), std::string::npos);
  EXPECT_NE(text.find("RestV1.Report: ip=127.0.0.1 invalid request: bad metadata.at timestamp: year=2010"),
            std::string::npos);
  EXPECT_NE(text.find("RestV1.Quick: ip=127.0.0.1 invalid request: unsupported version '1.0.0'"),
            std::string::npos);
  auto points = storer_->take(6);
  EXPECT_EQ(points.size(), 6u);
  for (const auto& p : points) EXPECT_EQ(p.Fields->count("code"), 0u);
}

// Decoding ends with the first complete JSON value, so the stray braces after it are never parsed
// and the report counts as usual.
TEST_F(Endpoints, GarbageAfterTheFirstValueIsIgnored) {
  auto r = Post("/api/v1/report", ReportBody() + "\n}{ this is not JSON");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(rest_.reports.size(), 1u);
}

TEST_F(Endpoints, UnknownOperations) {
  // Names must match exactly: another case, a trailing slash, an empty name, a longer name or an
  // operation of the other API is unknown.
  for (std::string path : {"/web/v1/TopK", "/web/v1/topk/", "/web/v1/", "/api/v1/reports", "/api/v1/report/x",
                           "/web/v1/report"}) {
    auto r = Post(path, "{}");
    ExpectPlainError(r, 404, "404 page not found");
    auto p = OnePoint();
    // Only the "api" tag is set. The unknown name is not stored as a method, so made-up paths
    // cannot add tag values.
    EXPECT_EQ(p.Tags->size(), 1u) << path;
    EXPECT_EQ(p.Tags->count("api"), 1u);
    EXPECT_EQ(p.Fields->count("code"), 0u);
    EXPECT_EQ(p.Fields->count("elapsed_millis"), 1u);
  }
  EXPECT_TRUE(web_.calls.empty());
}

TEST_F(Endpoints, AnyMethodIsServed) {
  const std::string topk = R"j({"server":"db1","what":101,"db":"shop","schema":"(any)","limit":5})j";
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    auto r = Post("/web/v1/topk", topk, {}, method);
    EXPECT_EQ(r.status, 200) << method;
    // An entry list that was never filled is written as null, not as [].
    EXPECT_EQ(r.body, "{\"entries\":null}\n") << method;
  }
  ASSERT_EQ(web_.topk.size(), 6u);
  // The order is fixed because Post waits for an answer before the next request is sent.
  EXPECT_EQ(web_.methods, (std::vector<std::string>{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
  EXPECT_EQ(web_.topk[0].Limit, 5);
  EXPECT_EQ(web_.topk[0].Schema, "(any)");
  // A GET without a body reads as an empty body.
  ExpectPlainError(Post("/web/v1/topk", "", {}, "GET"), 400, "read error");
}

// A status of 403 or 500 does not suppress the record: the body and the JSON headers are the same
// as for 200, with empty values where the implementation set none.
TEST_F(Endpoints, AnswersWrittenWhateverTheStatus) {
  web_.topk_status = 403;
  auto r = Post("/web/v1/topk", R"({"server":"db1","what":101,"db":"shop","schema":"s"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"entries\":null}\n");
  ExpectJSONHeaders(r);

  web_.topk_status = 200;
  web_.topk_answer.Entries.push_back({"<b>&amp;", "public", "", 2.5});
  web_.topk_answer.Entries.push_back({"line\xe2\x80\xa8sep", "public", "t", 1e21});
  r = Post("/web/v1/topk", R"({"server":"db1","what":201,"db":"shop","schema":"s"})");
  EXPECT_EQ(r.body,
            R"({"entries":[{"name":"\u003cb\u003e\u0026amp;","schema_name":"public","table_name":"","metric":2.5},)"
            R"({"name":"line\u2028sep","schema_name":"public","table_name":"t","metric":1e+21}]})"
            "\n");

  rest_.quick_status = 500;
  r = Post("/api/v1/quick", R"({"data":{"meta":{"version":"1.5","at":1718281500}}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"url\":\"\",\"code\":\"\"}\n");
  ExpectJSONHeaders(r);
  ASSERT_EQ(rest_.quicks.size(), 1u);

  rest_.quick_status = 200;
  // The code is a string, so its leading zero has to survive.
  rest_.quick_answer = {"https://vantrel.example/quick/AbC", "01234"};
  r = Post("/api/v1/quick", R"({"data":{"meta":{"version":"1.5","at":1718281500}}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"url\":\"https://vantrel.example/quick/AbC\",\"code\":\"01234\"}\n");
}

TEST_F(Endpoints, WebOperationsDispatch) {
  struct Case {
    // The operation in the path, the request body, the stub method that must be called and the
    // exact answer. Operations that return only a status answer "{}" without a line end, while a
    // returned record ends in one, so the empty sharing record is "{}\n". The body "not even JSON"
    // works because that operation takes no request record.
    std::string op, body, call, answer;
  } cases[] = {
      {"addalertingrule", R"({"server":"db1","rule":{"rule_type":1,"value1":3}})", "AddAlertingRule",
       R"({"settings":{"version":1,"rules":[{"rule_type":1,"value1":3,"warn":false}]},)"
       R"("status":{"version":1,"status":[[{"status":0,"value":1.5}]]}})"
       "\n"},
      {"deletealertingrule", R"({"server":"db1","index":0})", "DeleteAlertingRule",
       "{\"settings\":{\"version\":0},\"status\":{\"version\":0}}\n"},
      {"deletequick", R"({"slug":"ABCDEFGHIJKLMNOPQRSTU9","code":"12345"})", "DeleteQuick", "{}"},
      {"deleteserver", R"({"server":"db1"})", "DeleteServer", "{}"},
      {"deleteuser", R"({"password":"x"})", "DeleteUser", "{}"},
      {"getsharinginfo", R"({"server":"db1"})", "GetSharingInfo", "{}\n"},
      {"queryts", R"({"series":[{"server":"db1","qual":"","metric":3}],"from":1718000000,"to":1718086400})",
       "QueryTS", "{\"data\":[[1718000000,3.5]]}\n"},
      {"resendinvite", R"({"slug":"ABCDEFGHIJKLMNOPQRSTU9"})", "ResendInvite", "{}"},
      {"resendverificationemail", "not even JSON", "ResendVerificationEmail", "{}"},
      {"shareserver", R"({"server":"db1","email":"jo@example.com"})", "ShareServer", "{\"code\":2}\n"},
      {"timerangestmts", R"({"server":"db1","db":"shop","from":1718000000,"to":1718086400})", "TimeRangeStmts",
       "{\"from\":0,\"to\":0,\"stmts\":null}\n"},
      {"unshareserver", R"({"slug":"ABCDEFGHIJKLMNOPQRSTU9"})", "UnshareServer", "{}"},
      {"updatecaalertingrules", R"({"server":"db1","rules":[{"rule_type":1001}]})", "UpdateCAAlertingRules", "{}"},
      {"updatecanotificationsettings", R"({"server":"db1","emails":["a@example.com"]})",
       "UpdateCANotificationSettings", "{}"},
      {"updatenotificationsettings", R"({"server":"db1","slack":"https://hooks.example/x"})",
       "UpdateNotificationSettings", "{}"},
      {"updatepassword", R"({"oldpass":"x","newpass":"Abcdefg1"})", "UpdatePassword", "{}"},
  };
  // 202 differs from the usual 200, so seeing it in the answer shows that the status came from the
  // stub.
  web_.status = 202;
  for (const auto& c : cases) {
    // Emptied for each case, so the comparison below also catches a second or a wrong call.
    web_.calls.clear();
    auto r = Post("/web/v1/" + c.op, c.body);
    bool with_answer = c.answer != "{}";
    // The two stubs that ignore the shared status give 200, the others 202.
    EXPECT_EQ(r.status, c.call == "AddAlertingRule" || c.call == "QueryTS" ? 200 : 202) << c.op;
    EXPECT_EQ(r.body, c.answer) << c.op;
    ExpectJSONHeaders(r);
    EXPECT_EQ(web_.calls, std::vector<std::string>{c.call});
    auto p = OnePoint();
    EXPECT_EQ(p.Tags->at("api"), "WebV1");
    EXPECT_EQ(p.Tags->at("method"), c.op);
    EXPECT_EQ(p.Fields->count("code"), 1u) << c.op << with_answer;
  }
  // A record that fails validation never reaches the implementation.
  web_.calls.clear();
  // The body is valid JSON but the new password breaks the rules for it, so the refusal comes from
  // validation, not from decoding.
  ExpectPlainError(Post("/web/v1/updatepassword", R"({"newpass":"short"})"), 400, "invalid request");
  EXPECT_TRUE(web_.calls.empty());
}

TEST_F(Endpoints, WithoutStorerServedTheSame) {
  // Replaces the server from SetUp before any request was made, so a point found in the storer at
  // the end could only come from the server without one.
  Start({}, false);
  auto r = Post("/api/v1/report", ReportBody());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  ExpectPlainError(Post("/api/v1/nothing", "{}"), 404, "404 page not found");
  // Both requests are answered; nothing reaches the storer.
  EXPECT_TRUE(storer_->take(0).empty());
}

TEST_F(Endpoints, OversizedBodiesRefused) {
  util::web::ServerOptions opts;
  opts.max_body = 4096;
  Start(opts);
  std::ostringstream log;
  {
    util::log::Capture capture(log);
    // 11 characters before the filler, 8000 of it and 2 after make 8013 bytes, about twice the
    // limit of 4096.
    std::string big = R"({"apikey":")" + std::string(8000, 'x') + "\"}";
    ExpectPlainError(Post("/api/v1/report", big), 400, "read error");
    // A chunked body announces no total length, so the limit has to hold while the body is being
    // read as well.
    ExpectPlainError(Post("/api/v1/report", big, {"Transfer-Encoding: chunked"}), 400, "read error");
  }
  EXPECT_NE(log.str().find("read error: http: request body too large"), std::string::npos) << log.str();
  // The server goes on serving.
  auto r = Post("/api/v1/report", R"({"apikey":")" + kKey + R"(","server":"s","data":{"meta":{"version":"1.5",)"
                                      R"("at":1718281500}}})");
  // A small report under the same limit still gets through, so the refusals above did not harm the
  // listener.
  EXPECT_EQ(r.status, 200);
}

TEST_F(Endpoints, OversizedInflatedBodiesRefused) {
  // Blanks inflate beyond the limit; the wire body is small.
  const std::string head = R"({"data":{"meta":{"version":"1.5","at":1718281500}})";
  // The head leaves its outermost object open and the "}" after the blanks closes it. The decoder
  // therefore has to read through the blanks; after a complete value it would stop and never reach
  // the limit. As many blanks as the limit allows, plus head and tail, make the body just too
  // large.
  auto gz = testsupport::gzipWithBlanks(head, util::web::kMaxInflatedBody, "}");
  // 4 << 20 is 4194304 bytes. The compressed body stays below that, so it is the inflated size
  // that gets refused, as the log text confirms.
  ASSERT_LT(gz.size(), size_t{4} << 20);
  std::ostringstream log;
  {
    util::log::Capture capture(log);
    ExpectPlainError(Post("/api/v1/quick", gz, {"Content-Encoding: gzip"}), 400, "read error");
  }
  EXPECT_NE(log.str().find("RestV1.Quick: ip=127.0.0.1 read error: gzip: inflated body too large"),
            std::string::npos)
      << log.str();
  EXPECT_TRUE(rest_.quicks.empty());
}

// A non-empty X-Forwarded-For decides alone: its first entry counts, blanks kept, and if that
// entry is blank the remote address is used even when X-Real-Ip is set. X-Real-Ip is read only
// when X-Forwarded-For is missing or empty. The remote address loses its port but keeps the
// brackets of IPv6, so "[::1]:5000" gives "[::1]"; without a port, as in "unix", it stays whole.
TEST(GetRealIP, Sources) {
  // The value with control characters is built with an explicit length of 20 because it holds a
  // NUL; without the length the string would end there and lose the last two characters.
  // Backslashes are doubled in the result, so an escape written by the function cannot be confused
  // with one sent by the client.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote, want;
  } cases[] = {
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "127.0.0.1:5000", "203.0.113.7"},
      {{{"x-forwarded-for", " 203.0.113.7,10.0.0.1"}}, "127.0.0.1:5000", " 203.0.113.7"},
      {{{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "198.51.100.1"}}, "127.0.0.1:5000", "203.0.113.7"},
      {{{"X-Forwarded-For", ""}, {"X-Real-Ip", "198.51.100.1"}}, "127.0.0.1:5000", "198.51.100.1"},
      {{{"X-Forwarded-For", ", 203.0.113.7"}}, "127.0.0.1:5000", "127.0.0.1"},
      {{{"X-Forwarded-For", " \t,203.0.113.7"}, {"X-Real-Ip", "198.51.100.1"}}, "[::1]:5000", "[::1]"},
      {{{"X-Forwarded-For", ","}}, "192.0.2.5:80", "192.0.2.5"},
      {{{"X-Real-IP", " 198.51.100.1 "}}, "127.0.0.1:5000", " 198.51.100.1 "},
      {{}, "127.0.0.1:5000", "127.0.0.1"},
      {{}, "[::1]:5000", "[::1]"},
      {{}, "unix", "unix"},
      // Control characters cannot split or forge a log line.
      {{{"X-Forwarded-For", std::string("203.0.113.7\r\nX\x1b[2J\0y", 20)}}, "127.0.0.1:5000",
       "203.0.113.7\\r\\nX\\x1b[2J\\x00y"},
      {{{"X-Real-Ip", "a\\b\n"}}, "127.0.0.1:5000", "a\\\\b\\n"},
  };
  for (const auto& c : cases) {
    Request r;
    // Names are added in the spelling of the case, such as "x-forwarded-for" or "X-Real-IP", so
    // the lookup must not depend on upper or lower case.
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    r.remote_addr = c.remote;
    EXPECT_EQ(util::web::GetRealIP(r), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

}  // namespace
