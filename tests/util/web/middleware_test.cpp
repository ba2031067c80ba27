/*
 * Runs the HTTP helpers on requests built in memory: compression, access log, cookies and static
 * files. Most handler tests make a Request with get(), pass it with a fresh Response to the
 * wrapped handler and look at the status, headers and body it left there. Log lines, masked links
 * and cookie texts are compared as plain strings. The static file tests share a fixture that lays
 * out a small directory tree before each test.
 */
#include "util/web/middleware.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/process.h"
#include "util/web/cookie.h"
#include "util/web/static.h"

namespace {

using util::web::Request;
using util::web::Response;

// The path and the target get the same text, so a query string given here is not split off.
// Headers are added and not set, which lets a test send two headers of one name, as the cookie
// test does.
Request get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.remote_addr = "192.0.2.7:51234";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(Compress, ChoosesTheFirstNamedOfGzipAndDeflate) {
  // A long run of one byte is sure to shrink, so the size comparison below holds for both codings.
  const std::string page(5000, 'x');
  auto h = util::web::Compress([&](const Request&, Response& w) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body = page;
  });
  // A weight of zero, also written 0.000, rules a coding out, while 0.001 still allows it. Names
  // match in any letter case but only as a whole, so "x-gzip" selects nothing.
  struct Case {
    std::string accept;
    std::string encoding;  // "" for none
  } cases[] = {
      {"gzip", "gzip"},
      {"deflate, gzip", "deflate"},
      {"br, gzip, deflate", "gzip"},
      {" deflate ,gzip", "deflate"},
      {"gzip;q=1.0, deflate", "gzip"},
      {"gzip;q=0, deflate", "deflate"},
      {"gzip; q=0.000, deflate;q=0.5", "deflate"},
      {"gzip;q=0.001", "gzip"},
      {"br", ""},
      {"GZIP", "gzip"},
      {"x-gzip", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Response w;
    h(get("/", {{"Accept-Encoding", c.accept}}), w);
    // Vary is expected on uncompressed answers too: a cache must know that the answer depends on
    // the header even when this client got plain text.
    EXPECT_EQ(w.headers.get("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(w.headers.get("Content-Encoding"), c.encoding) << c.accept;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
    if (c.encoding.empty()) {
      EXPECT_EQ(w.body, page);
    } else {
      EXPECT_LT(w.body.size(), page.size());
      EXPECT_EQ(testsupport::decompress(w.body, c.encoding == "gzip"), page) << c.accept;
    }
  }
}

TEST(Compress, UpgradeRequestsAndBodilessStatusesStayUncompressed) {
  auto h = util::web::Compress([](const Request&, Response& w) { w.body = "hello"; });
  Response w;
  h(get("/", {{"Accept-Encoding", "gzip"}, {"Upgrade", "websocket"}}), w);
  EXPECT_EQ(w.body, "hello");
  EXPECT_FALSE(w.headers.has("Content-Encoding"));

  // A 304 has no body, and compressing nothing would still produce the bytes of an empty gzip
  // stream.
  auto notModified = util::web::Compress([](const Request&, Response& w) { w.status = 304; });
  Response w2;
  notModified(get("/", {{"Accept-Encoding", "gzip"}}), w2);
  EXPECT_EQ(w2.status, 304);
  EXPECT_TRUE(w2.body.empty());
}

TEST(AccessLog, MaskLinkSlugs) {
  const std::string m = "********";
  // The mask has a fixed length, so it does not tell how long the slug was. Escapes, doubled
  // slashes and "." segments do not hide a slug, and the text before it mostly keeps its spelling,
  // as in "/%72eset/". An empty slug, a longer word such as "resets" and a path inside the query
  // stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/reset/abcdefghijABCDEFGHIJ12", "/reset/" + m},
      {"/verify/abcdefghijABCDEFGHIJ12?x=1", "/verify/" + m + "?x=1"},
      {"/invite/abcdefghijABCDEFGHIJ12#frag", "/invite/" + m + "#frag"},
      {"https://h.example/pg/reset/abcdefghijABCDEFGHIJ12", "https://h.example/pg/reset/" + m},
      {"/reset%2Fabcdefghij", "/reset%2F" + m},
      {"/%72eset/abcdefghij", "/%72eset/" + m},
      {"/reset/./abcdefghij", "/reset/" + m},
      {"//reset//abcdefghij", "//reset/" + m},
      {"/reset/", "/reset/"},
      {"/reset/%4", "/reset/" + m},
      {"/x%2?/reset/abc", "/x%2?/reset/abc"},
      {"/resets/abc", "/resets/abc"},
      {"/servers?next=/reset/abc", "/servers?next=/reset/abc"},
      {"/login", "/login"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::web::MaskLinkSlugs(in), want) << in;
}

TEST(AccessLog, CombinedLineFormatAndEscaping) {
  // tzset makes the C library read TZ again, so the fixed time prints with +0000 on every machine.
  // The setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // The quotes, line break and backslash would break the quoted fields or start a second line if
  // written raw. The Referer holds a link slug too and must be masked like the target.
  auto r = get("/reset/abcdefghijABCDEFGHIJ12?a=\"b\"",
               {{"Referer", "http://h.example/verify/abcdefghijABCDEFGHIJ12"}, {"User-Agent", "agent\n\"x\"\\"}});
  r.target = "/reset/abcdefghijABCDEFGHIJ12?a=\"b\"";
  std::string line = util::web::CombinedLogLine(r, 200, 1234, 1700000000);
  EXPECT_EQ(line,
            "192.0.2.7 - - [14/Nov/2023:22:13:20 +0000] \"GET /reset/********?a=\\\"b\\\" HTTP/1.1\" 200 1234 "
            "\"http://h.example/verify/********\" \"agent\\n\\\"x\\\"\\\\\"\n");
  auto v6 = get("/x");
  v6.remote_addr = "[::1]:4000";
  // rfind with position 0 tests for a prefix: the brackets and the port are gone from the IPv6
  // address.
  EXPECT_EQ(util::web::CombinedLogLine(v6, 404, 0, 1700000000).rfind("::1 - - [", 0), 0u);
  // Referer and User-Agent not sent: "-".
  EXPECT_TRUE(util::web::CombinedLogLine(v6, 404, 0, 1700000000).ends_with("\" 404 0 \"-\" \"-\"\n"));
}

TEST(AccessLog, WrapWritesOneLinePerRequestAfterTheAnswer) {
  testsupport::TempDir tmp;
  ASSERT_NE(tmp.path(), "");
  std::string path = tmp.file("access.log");
  auto log = util::web::AccessLog::Open(path);
  ASSERT_TRUE(log) << log.error().message();
  auto h = (*log)->Wrap([](const Request&, Response& w) {
    w.status = 418;
    w.body = "teapot";
  });
  Response w;
  h(get("/a"), w);
  h(get("/b"), w);
  (*log)->Close();
  h(get("/c"), w);  // after Close: dropped
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The 6 is the body length of "teapot". The time is matched by shape only, since the real clock
  // is used here.
  std::regex line(R"(192\.0\.2\.7 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /[ab] HTTP/1\.1" 418 6 "-" "-"\n)");
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n') + 1), line)) << text;
  // Two lines for three requests: both from before Close are in the file, and the one after it is
  // not.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Exactly mode 0644: the owner may write, everyone may read.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(Cookie, ReadFirstOfNameAndSkipMalformed) {
  auto r = get("/", {{"Cookie", "a=1; vnsk=first; b=\"quoted\""}, {"Cookie", "vnsk=second; bad name=x; c=x;y"}});
  auto all = util::web::ReadCookies(r);
  std::vector<std::string> names;
  for (auto& c : all) names.push_back(c.Name + "=" + c.Value);
  // Cookies come in header order. The pair with a space in its name is skipped without losing its
  // neighbours, quotes around a value are removed, and "y" without "=" counts as a cookie with an
  // empty value.
  EXPECT_EQ(names, (std::vector<std::string>{"a=1", "vnsk=first", "b=quoted", "vnsk=second", "c=x", "y="}));
  EXPECT_EQ(util::web::GetCookie(r, "vnsk")->Value, "first");
  // Cookie names are compared with case.
  EXPECT_FALSE(util::web::GetCookie(r, "VNSK"));
  EXPECT_FALSE(util::web::GetCookie(get("/"), "vnsk"));
  // Base64 text passes unchanged.
  EXPECT_EQ(util::web::GetCookie(get("/", {{"Cookie", "vnsk=ab+/cd=="}}), "vnsk")->Value, "ab+/cd==");
}

TEST(Cookie, SetCookieText) {
  util::web::Cookie c;
  c.Name = "vnsk";
  c.Value = "ab+/cd==";
  c.Path = "/";
  c.MaxAge = 86400;
  c.HttpOnly = true;
  EXPECT_EQ(c.String(), "vnsk=ab+/cd==; Path=/; Max-Age=86400; HttpOnly");
  c.SameSite = "Lax";
  c.Secure = true;
  EXPECT_EQ(c.String(), "vnsk=ab+/cd==; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  c.Value = "";
  // A negative age is written as Max-Age=0, which makes the browser delete the cookie at once.
  c.MaxAge = -1;
  c.Secure = false;
  EXPECT_EQ(c.String(), "vnsk=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  Response w;
  util::web::SetCookie(w, c);
  // A name with a space is not valid, so the second call must add no header and the count stays at
  // one.
  c.Name = "bad name";
  util::web::SetCookie(w, c);
  EXPECT_EQ(w.headers.all("Set-Cookie").size(), 1u);
}

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made; the files below would
    // otherwise land in the working directory.
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ / "assets/sub");
    std::ofstream(dir_ / "assets/app.css") << "body{}";
    std::ofstream(dir_ / "assets/sub/x.js") << "1";
    // This file lies beside "assets", just outside the served directory, as the goal of the ".."
    // case.
    std::ofstream(dir_ / "secret.txt") << "secret";
  }
  testsupport::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::filesystem::path dir_{tmp_.path()};
};

TEST_F(StaticTest, ServesFilesBelowTheDirectoryOnly) {
  auto h = util::web::FileServer((dir_ / "assets/").string(), "/assets/");
  // A directory gives the same 404 as a missing file, with or without the final slash, and so does
  // a path that climbs out with "..".
  struct Case {
    std::string path;
    int status;
    std::string body, type;
  } cases[] = {
      {"/assets/app.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/assets/sub/x.js", 200, "1", "text/javascript; charset=utf-8"},
      {"/assets/missing.css", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/sub", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/sub/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Response w;
    h(get(c.path), w);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.path;
  }
}

TEST_F(StaticTest, IfModifiedSinceGives304) {
  auto h = util::web::ServeFile((dir_ / "assets/app.css").string());
  Response w;
  h(get("/x"), w);
  ASSERT_EQ(w.status, 200);
  std::string lm = w.headers.get("Last-Modified");
  ASSERT_TRUE(std::regex_match(lm, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)"))) << lm;
  Response w2;
  // The server's own date is sent back: a file exactly as old as the date counts as unchanged.
  h(get("/x", {{"If-Modified-Since", lm}}), w2);
  EXPECT_EQ(w2.status, 304);
  EXPECT_TRUE(w2.body.empty());
  Response w3;
  // The file was written moments ago, so a date in 2001 is older and the full answer is due.
  h(get("/x", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}), w3);
  EXPECT_EQ(w3.status, 200);
  Response w4;
  util::web::ServeFile((dir_ / "nope").string())(get("/x"), w4);
  EXPECT_EQ(w4.status, 404);
}

}  // namespace
