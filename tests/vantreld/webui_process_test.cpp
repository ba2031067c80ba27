// The built vantreld serving HTTP on a loopback port: the route table, the
// session cookie, compression, the origin check, the access log, "/ping",
// template reload in debug mode, the REST API and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "db/maindb.h"
#include "proc.h"
#include "support/frontend.h"
#include "support/http.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/report_gen.h"
#include "support/routes.h"
#include "support/version.h"
#include "util/json/binding.h"
#include "util/crypter.h"
#include "util/slug.h"
#include "vantreld/web/webui.h"

namespace {

using testsupport::http_request;
using vtproc::eventually;
using vtproc::inOrder;
namespace fs = std::filesystem;

// Twenty-two letters and digits, the form that the quick view link below is matched against, so it
// can stand as a slug in the /reset/ and /verify/ paths.
const std::string kSlug = "abcdefghijABCDEFGHIJ12";

// SetUp() prepares the directory, the port and the base URL but starts nothing. A test calls
// start() with its own settings, talks HTTP to the daemon, and looks into the same database
// through mdb_ to see what was really stored.
class WebProcess : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or failure in the base SetUp() returns only from that function, so it is asked for
    // here before anything is built on the database.
    if (IsSkipped() || HasFailure()) return;
    // Templates and assets copied, so a test can change them.
    fs::create_directories(root_.dir() / "usr/share");
    // The recursive copy makes the last directory itself; its parent usr/share has to exist first.
    fs::copy(fs::path(VANTREL_SOURCE_DIR) / "usr/share/vantrel", root_.dir() / "usr/share/vantrel",
             fs::copy_options::recursive);
    // The port is picked before the daemon runs because its number goes into both the config and
    // base_.
    port_ = testsupport::free_tcp_port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The daemon stops first, while its database still exists. mdb_ is null in a test that did not
    // get through start(), such as the one with the occupied port.
    d_.stop();
    if (mdb_) mdb_->Fini();
    PgTest::TearDown();
  }
  // Starts the daemon with these extra settings and waits until it is ready.
  void start(const std::string& extra = "") {
    // The extra settings are appended as text, so each has to be a complete line with its own
    // newline, as in "Debug = true\n".
    root_.config(vtproc::serveConfig(port_, dsn_, base_ + "/") + extra);
    d_.start(root_);
    // A fatal failure inside a helper leaves only that helper. It is checked here after
    // d_.start(), and again by the tests after start().
    ASSERT_FALSE(HasFatalFailure());
    mdb_ = db::NewMainDB(dsn_, nullptr);
    ASSERT_TRUE(mdb_->Init().ok());
    auto sc = mdb_->SiteConfigGetAll();
    ASSERT_TRUE(sc.ok());
    // Entry 1 of the site config is the secret of the session cookies; the cookie test decrypts a
    // cookie with it.
    secret_ = sc->at(1);
  }
  // A user with a stored session; gives the "Cookie" header of that session.
  std::string login(const std::string& email = "u@example.com") {
    // The fifth argument is the API key, as the report test shows. Both slugs are fresh, so a test
    // can add several users if it gives each its own email.
    auto uid = mdb_->UserAdd("U", email, "C", "hash", util::MakeSlug(), util::MakeSlug());
    EXPECT_TRUE(uid.ok());
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Each login overwrites sid_, so it belongs to the latest session.
    return uid.ok() ? testsupport::loginCookie(*mdb_, *uid, secret_, &sid_) : "";
  }
  std::string url(const std::string& path) const { return base_ + path; }

  vtproc::Root root_;
  vtproc::ReadyDaemon d_;
  std::shared_ptr<db::MainDB> mdb_;
  int port_ = 0;
  std::string base_;
  std::string secret_;
  std::string sid_;
};

TEST_F(WebProcess, RoutesLoginRedirectsPingAndStop) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string cookie = login();
  const std::string cleared = "vnsk=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  // Each row is requested without and then with the same cookie. That session has to last through
  // the whole table, so the logout must be its last row.
  for (const auto& row : testsupport::routeTable()) {
    auto anon = http_request(row.method, url(row.path));
    // A failed connection ends the test at once, as status and headers would mean nothing then.
    ASSERT_TRUE(anon.error.empty()) << anon.error;
    EXPECT_EQ(anon.status, row.anon) << row.method << " " << row.path;
    if (!row.location.empty()) {
      EXPECT_EQ(anon.header("Location"), row.location) << row.path;
      EXPECT_EQ(anon.header("Set-Cookie"), cleared) << row.path;
    }
    if (row.anon == 404) {
      EXPECT_EQ(anon.body, row.body404) << row.path;
    }
    EXPECT_EQ(http_request(row.method, url(row.path), "", {cookie}).status, row.withLogin) << row.path;
  }
  // The doubled slash is folded by a redirect, and the query has to survive it.
  auto unclean = http_request("GET", url("//servers?x=1"));
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header("Location"), "/servers?x=1");

  auto ping = http_request("GET", url("/ping"));
  EXPECT_TRUE(std::regex_match(ping.body, testsupport::pingAnswer())) << ping.body;
  // Tens of server threads and more: the count includes the pool.
  int threads = std::stoi(ping.body.substr(ping.body.rfind(' ') + 1));
  EXPECT_GE(threads, 64) << ping.body;

  // The signal is sent by hand so that the exit status can be checked: SIGTERM has to give an
  // orderly exit with 0.
  d_->signal(SIGTERM);
  EXPECT_EQ(d_->wait(), 0);
  d_.stop();
  // The order matters: the web front end must have stopped before the database layer shuts down,
  // since requests use it.
  EXPECT_TRUE(inOrder(root_.log(), {"webui: started, listening on 127.0.0.1:" + std::to_string(port_),
                                    "webui: stopped", "DAL shutdown", "vantrel exiting, bye"}));
}

TEST_F(WebProcess, CookieRoundTripAndTampering) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string cookie = login();
  auto page = http_request("GET", url("/servers"), "", {cookie});
  ASSERT_EQ(page.status, 200);
  std::string set = page.header("Set-Cookie");
  std::smatch m;
  // The whole header has to match; group 1 is the encrypted value. Max-Age is 86400 seconds, one
  // day.
  ASSERT_TRUE(std::regex_match(set, m, std::regex(R"(vnsk=([A-Za-z0-9+/=]+); Path=/; Max-Age=86400; HttpOnly; SameSite=Lax)")))
      << set;
  vantreld::cookieData rec;
  ASSERT_TRUE(util::NewCrypter(secret_)->DecryptGob(m[1].str(), "", rec).ok());
  EXPECT_EQ(rec.SessionID, sid_);
  int64_t now = std::time(nullptr);
  // The clock is read after the answer, so the expiry cannot lie beyond now + 86400; 60 seconds
  // are allowed for a slow run. A cookie made at 1000 expires at 87400; with now = 1002 the range
  // is 87342 to 87402.
  EXPECT_GE(rec.Expiry, now + 86400 - 60);
  EXPECT_LE(rec.Expiry, now + 86400);
  // The renewed cookie logs in again.
  EXPECT_EQ(http_request("GET", url("/profile"), "", {"Cookie: vnsk=" + m[1].str()}).status, 200);

  // One character changed: no login, and the decryption failure is logged.
  std::string tampered = m[1].str();
  // The replacement differs from the old character in either case, and both letters are in the
  // cookie's alphabet, so the value keeps its outward form.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  auto bad = http_request("GET", url("/servers"), "", {"Cookie: vnsk=" + tampered});
  EXPECT_EQ(bad.status, 302);
  EXPECT_EQ(bad.header("Location"), "/login");
  EXPECT_EQ(bad.header("Set-Cookie"), "vnsk=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Another process writes this log, so the text is polled for instead of being expected at once.
  EXPECT_TRUE(eventually([&] { return root_.log().find("getCookie: DecryptGob failed: ") != std::string::npos; }));

  // Logged out elsewhere: the session is gone, the cookie no longer counts.
  ASSERT_TRUE(mdb_->SessionDelete(sid_).ok());
  // The cookie still decrypts and has not expired; the missing session row alone turns the request
  // away.
  EXPECT_EQ(http_request("GET", url("/servers"), "", {"Cookie: vnsk=" + m[1].str()}).status, 302);

  // The browser API: -1 without a login (403); behind it the operation runs
  // (the user has no server "db1": storage finds none, 500).
  const std::string body = R"({"server":"db1"})";
  EXPECT_EQ(http_request("POST", url("/web/v1/getsharinginfo"), body).status, 403);
  // A second email, because the first user is still in the database. This overwrites sid_, which
  // is not needed after this point.
  EXPECT_EQ(http_request("POST", url("/web/v1/getsharinginfo"), body, {login("v@example.com")}).status, 500);
}

TEST_F(WebProcess, CompressionOriginAndAccessLog) {
  start("AccessLog = true\nOrigin = \"https://app.example\"\n");
  ASSERT_FALSE(HasFatalFailure());
  auto gz = http_request("GET", url("/login"), "", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
  // Finding the closing tag after decompression shows that the page arrived up to its end.
  EXPECT_NE(testsupport::decompress(gz.body).find("</html>"), std::string::npos);
  // Deflate stands before gzip and wins; the extra entry with a q value in front does not change
  // that.
  auto df = http_request("GET", url("/ping"), "", {"Accept-Encoding: deflate;q=0.5, deflate, gzip"});
  EXPECT_EQ(df.header("Content-Encoding"), "deflate");

  auto same = http_request("GET", url("/ping"), "", {"Origin: https://app.example"});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.header("Allow-Access-Control-Origin"), "https://app.example");
  // The request carries a valid login and accepts gzip. The plain, uncompressed 403 therefore
  // comes from the origin check, ahead of the operation and of compression.
  auto other = http_request("POST", url("/web/v1/deleteserver"), R"({"server":"db1"})",
                            {"Origin: https://evil.example", "Accept-Encoding: gzip", login()});
  EXPECT_EQ(other.status, 403);
  // Nine letters and a newline make 10 bytes, the size that the access log entry must show below.
  EXPECT_EQ(other.body, "Forbidden\n");
  EXPECT_FALSE(other.has_header("Content-Encoding"));
  EXPECT_TRUE(eventually([&] {
    return root_.log().find("disallowing request, origin mismatch: origin='https://evil.example', ip=127.0.0.1") !=
           std::string::npos;
  })) << root_.log();

  // The reset link's slug stays out of the access log, in the request line
  // and in the referer.
  auto reset = http_request("GET", url("/reset/" + kSlug + "?a=1"), "",
                            {"Referer: " + base_ + "/verify/" + kSlug, "User-Agent: vantrel-test/1"});
  // The access log pattern below expects this same status.
  EXPECT_EQ(reset.status, 404);
  d_->signal(SIGTERM);
  EXPECT_EQ(d_->wait(), 0);
  d_.stop();
  // The file is read after the process has ended, so no entry can still be on its way.
  std::string log = vtproc::readFile(root_.dir() / "var/log/vantrel/access.log");
  EXPECT_EQ(log.find(kSlug), std::string::npos) << log;
  // Each slug must appear as exactly eight asterisks, while the query "?a=1" stays readable. The
  // dots of base_ are escaped so that they match only dots.
  std::regex line("127\\.0\\.0\\.1 - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4}:\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\] "
                  "\"GET /reset/\\*{8}\\?a=1 HTTP/1\\.1\" 404 \\d+ \"" +
                  std::regex_replace(base_, std::regex(R"([.])"), "\\.") +
                  "/verify/\\*{8}\" \"vantrel-test/1\"");
  bool found = false;
  std::istringstream in(log);
  // The other requests are logged as well, so one fully matching line is enough.
  for (std::string l; std::getline(in, l);) found |= std::regex_match(l, line);
  EXPECT_TRUE(found) << log;
  // The origin refusal is logged too, with its status.
  EXPECT_NE(log.find("\"POST /web/v1/deleteserver HTTP/1.1\" 403 10 "), std::string::npos) << log;
  EXPECT_NE(root_.log().find("writing HTTP access log to var/log/vantrel/access.log"), std::string::npos);
}

TEST_F(WebProcess, DebugModeRendersChangedTemplates) {
  start("Debug = true\n");
  ASSERT_FALSE(HasFatalFailure());
  // The page is rendered once before the change; otherwise a first load after it would pass
  // without any reload.
  auto before = http_request("GET", url("/signup"));
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body.find("changed-on-disk"), std::string::npos);
  auto head = root_.dir() / "usr/share/vantrel/templates/layout/head.html";
  // The marker is appended to the copy under root_, so the source tree stays as it is.
  vtproc::writeFile(head, vtproc::readFile(head) + "<!-- changed-on-disk -->\n");
  auto after = http_request("GET", url("/signup"));
  EXPECT_NE(after.body.find("changed-on-disk"), std::string::npos) << after.body;
}

TEST_F(WebProcess, ReportsAndQuickViewsOverTheRESTAPI) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string key = util::MakeSlug();
  auto uid = mdb_->UserAdd("U", "r@example.com", "C", "hash", key, util::MakeSlug());
  ASSERT_TRUE(uid.ok());
  // An hour in the past, so a stored time equal to it must come from the report and not from the
  // server's clock.
  const int64_t at = std::time(nullptr) - 3600;
  // seq moves the report's time: 0 gives at, 1 gives at + 60. The checks below use this to tell
  // which upload was stored.
  auto upload = [&](const std::string& apikey, const std::string& server, int seq) {
    return util::json::Encode(api::ReqReport{apikey, server, *testsupport::MakeReport(testsupport::kSmallReport, at, seq)});
  };

  auto ok = http_request("POST", url("/api/v1/report"), upload(key, "db1", 0));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{}");
  // The test did not add "db1" itself; the accepted upload created the server.
  auto info = mdb_->GetServerAndUserInfo(*uid, "db1");
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_TRUE(info->Report);
  EXPECT_EQ(info->Report->Metadata.At, at);

  // The same key and server again at once: too soon.
  EXPECT_EQ(http_request("POST", url("/api/v1/report"), upload(key, "db1", 1)).status, 429);
  // Another server of the key, gzip-compressed.
  auto gz = http_request("POST", url("/api/v1/report"), testsupport::gzip(upload(key, "db2", 1)),
                         {"Content-Encoding: gzip"});
  // Accepted right after the 429 for "db1", so the limit counts key and server together, not the
  // key alone.
  EXPECT_EQ(gz.status, 200) << gz.body;
  EXPECT_EQ(vtproc::query(dsn_, "SELECT name FROM servers ORDER BY name"), (std::vector<std::string>{"db1", "db2"}));
  // No account has this key.
  EXPECT_EQ(http_request("POST", url("/api/v1/report"), upload(util::MakeSlug(), "db1", 0)).status, 400);
  // The JSON breaks off after the key's name, so decoding fails before there is any key to look
  // up.
  auto broken = http_request("POST", url("/api/v1/report"), "{\"apikey\":");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "read error\n");
  // The upload itself is valid; just the path is wrong, with an "s" too many.
  auto unknown = http_request("POST", url("/api/v1/reports"), upload(key, "db3", 0));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // Only the two accepted reports were stored.
  auto db1 = mdb_->GetServerAndUserInfo(*uid, "db1");
  ASSERT_TRUE(db1.ok());
  // Had the refused second upload been stored, this would be at + 60.
  EXPECT_EQ(db1->Report->Metadata.At, at);
  auto db2 = mdb_->GetServerAndUserInfo(*uid, "db2");
  ASSERT_TRUE(db2.ok());
  ASSERT_TRUE(db2->Report);
  EXPECT_EQ(db2->Report->Metadata.At, at + 60);

  // A quick view: stored, answered with its link and deletion code.
  auto q = http_request("POST", url("/api/v1/quick"),
                        util::json::Encode(api::ReqQuick{*testsupport::MakeReport(testsupport::kSmallReport, at)}));
  ASSERT_EQ(q.status, 200) << q.body;
  std::smatch m;
  // The link must start with the configured base URL. Group 1 is the slug, used below for storage
  // and for the page.
  ASSERT_TRUE(std::regex_match(q.body, m, std::regex("\\{\"url\":\"" + std::regex_replace(base_, std::regex(R"([.])"), "\\.") +
                                                      "/quick/([A-Za-z0-9]{22})\",\"code\":\"[0-9]{5}\"\\}\n")))
      << q.body;
  auto view = mdb_->QuickGet(m[1].str());
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view->Report.Metadata.At, at);
  // Its link opens the quick view.
  auto page = http_request("GET", url("/quick/" + m[1].str()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Quick Overview</title>"), std::string::npos);
}

TEST_F(WebProcess, ListenAddressInUseIsFatal) {
  // The test occupies the port itself. start() is not used here, because it waits for a daemon
  // that becomes ready, and this one has to exit.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  root_.config("Listen = \"127.0.0.1:" + std::to_string(port_) + "\"\nDSN = \"" + dsn_ + "\"\n");
  vtproc::Daemon d(root_);
  EXPECT_EQ(d.wait(), 1);
  // The socket stays open until the daemon has exited, otherwise the port could become free in
  // time for it.
  close(fd);
  // The message is matched up to the colon, as the system's error text after it may vary. The
  // farewell line shows an orderly exit despite status 1.
  EXPECT_TRUE(inOrder(root_.log(), {"webui: failed to listen at 127.0.0.1:" + std::to_string(port_) + ": ",
                                    "vantrel exiting, bye"}));
}

}  // namespace
