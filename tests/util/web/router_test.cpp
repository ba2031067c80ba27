/*
 * Checks how request paths are cleaned, escaped and matched to handlers, calling the router
 * directly without a network. Test handlers write their route's name and variables into the body,
 * so one string shows both which route was chosen and what it captured. Routes are tried in the
 * order they were added, which makes the order of the Handle calls part of each test. A path that
 * is not clean is answered with a redirect before matching.
 */
#include "util/web/router.h"

#include <gtest/gtest.h>

namespace {

using util::web::Request;
using util::web::Response;
using util::web::Router;

Request req(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  // The question mark is added only with a query, so the target has the form it would have on a
  // request line.
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  return r;
}

TEST(CleanPath, Cases) {
  // A trailing slash survives only if the input ends in one: "/a/b/.." gives "/a" but "/a/b/../"
  // gives "/a/". Going above the root stays at the root, a missing first slash is added, and three
  // dots are an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},           {"//", "/"},          {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},    {"/../a", "/a"},      {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"},   {"/a/b/../", "/a/"},  {"a/b", "/a/b"},      {"/./", "/"},
      {"/a/.", "/a"},      {"/..", "/"},         {"/.../x", "/.../x"}, {"/a//", "/a/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(util::web::CleanPath(in), want) << in;
}

TEST(EscapePath, KeepsPathCharactersEscapesOthers) {
  EXPECT_EQ(util::web::EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // Question mark, hash and percent sign have a meaning of their own in a URL, so they must be
  // escaped for the text to remain a path.
  EXPECT_EQ(util::web::EscapePath("/a b/\\x?#%\"<"), "/a%20b/%5Cx%3F%23%25%22%3C");
}

class RouterTest : public ::testing::Test {
 protected:
  // Each route answers its own name and the variables it got.
  util::web::Handler named(std::string name) {
    // The name is captured by copy, because the handler is kept by the router long after this call
    // has returned.
    return [name](const Request& r, Response& w) {
      w.body = name;
      // The expected texts list variables by name and not by place in the template: oid stands
      // before slug although slug comes first in the path.
      for (auto& [k, v] : r.vars) w.body += " " + k + "=" + v;
    };
  }
  // Uses a fresh response for each request, so the 200 seen for matched routes is the default that
  // the handlers leave alone.
  Response serve(const std::string& path, const std::string& query = "") {
    Response w;
    router_.ServeHTTP(req(path, query), w);
    return w;
  }
  Router router_;
};

TEST_F(RouterTest, FirstMatchInOrderWithVariables) {
  router_.HandlePrefix("/assets/", named("assets"));
  // This pattern allows slashes, so one variable can span several segments, as in "a=b/c-d". A
  // variable without a pattern, as in /x/{any}, stops at a slash.
  ASSERT_TRUE(router_.Handle("/api/v1/{rest:[a-zA-Z0-9=\\-\\/]+}", named("api")).ok());
  // The pattern has braces of its own, so the variable ends at the matching brace and not at the
  // first closing one.
  ASSERT_TRUE(router_.Handle("/quick/{slug:[A-Za-z0-9]{22}}", named("quick")).ok());
  ASSERT_TRUE(router_.Handle("/quick/{slug:[A-Za-z0-9]{22}}/db/{oid:[0-9]{1,10}}", named("quickdb")).ok());
  ASSERT_TRUE(router_.Handle("/", named("root")).ok());
  ASSERT_TRUE(router_.Handle("/x/{any}", named("any")).ok());
  // Matches the same paths as the route before it and must lose: /x/seg answers with "any".
  ASSERT_TRUE(router_.Handle("/x/{a}", named("shadowed")).ok());

  const std::string s22 = "abcdefghijABCDEFGHIJ12";
  const std::pair<std::string, std::string> cases[] = {
      {"/assets/app.css", "assets"},
      {"/assets/", "assets"},
      {"/api/v1/report", "api rest=report"},
      {"/api/v1/a=b/c-d", "api rest=a=b/c-d"},
      {"/quick/" + s22, "quick slug=" + s22},
      {"/quick/" + s22 + "/db/1234567890", "quickdb oid=1234567890 slug=" + s22},
      {"/", "root"},
      {"/x/seg", "any any=seg"},
  };
  for (const auto& [path, want] : cases) {
    auto w = serve(path);
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, want) << path;
  }
  // Near misses: the prefix without its slash, an empty variable, characters outside the pattern,
  // 21 and 23 characters where 22 are needed, and eleven digits where ten are allowed. A pattern
  // must cover its whole segment.
  const std::string notFound[] = {
      "/assets",  "/api/v1/", "/api/v1/a b", "/api/v1/a.b", "/quick/" + s22.substr(1),
      "/quick/" + s22 + "x", "/quick/abcdefghijABCDEFGHI-12", "/quick/" + s22 + "/db/12345678901",
      "/x/a/b",   "/nope",
  };
  std::vector<std::string> tooLong{"/api/v1/" + std::string(Router::kMaxPath, 'a'),
                                   "/x/" + std::string(200000, 'a')};
  for (const auto& path : tooLong) EXPECT_EQ(serve(path).status, 404);
  // "/api/v1/" has 8 characters, so this path is exactly kMaxPath long and still served. The one
  // above has the same form but is 8 longer and gets 404, so the limit is inclusive.
  EXPECT_EQ(serve("/api/v1/" + std::string(Router::kMaxPath - 8, 'a')).status, 200);
  for (const auto& path : notFound) {
    auto w = serve(path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, UncleanPathsRedirectWithQuery) {
  ASSERT_TRUE(router_.Handle("/a/b", named("ab")).ok());
  // Some of the targets have no route: the redirect depends only on the path being unclean.
  // Leading slashes are reduced to one, since a Location that begins with two would name another
  // host, and a backslash is sent as %5C.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"//a/b", "", "/a/b"},
      {"/a//b", "x=1&y=2", "/a/b?x=1&y=2"},
      {"/a/./b", "", "/a/b"},
      {"/c/../a/b", "", "/a/b"},
      {"/a/b/.", "", "/a/b"},
      {"//evil.example/", "", "/evil.example/"},
      {"/./\\evil.example", "", "/%5Cevil.example"},
  };
  for (const auto& [path, q, loc] : cases) {
    auto w = serve(path, q);
    EXPECT_EQ(w.status, 301) << path;
    EXPECT_EQ(w.headers.get("Location"), loc) << path;
    EXPECT_TRUE(w.body.empty());
  }
}

TEST_F(RouterTest, SubrouterMiddlewareRunsOnlyForItsRoutes) {
  int ran = 0;
  // Held by reference, so that the middleware and routes below go into the subrouter that router_
  // consults.
  auto& sub = router_.Subrouter("/server/{slug:[A-Za-z0-9_.-]{1,64}}");
  sub.Use([&](util::web::Handler next) {
    // next is copied because the returned handler outlives this call; ran is a reference to the
    // counter in the test.
    return [&, next](const Request& r, Response& w) {
      ++ran;
      next(r, w);
      // Appended after the call, because the route's handler assigns the body and would overwrite
      // earlier text.
      w.body += " (mw)";
    };
  });
  ASSERT_TRUE(sub.Handle("", named("server")).ok());
  ASSERT_TRUE(sub.Handle("/", named("server")).ok());
  ASSERT_TRUE(sub.Handle("/db/{dbname:[A-Za-z0-9_-]{1,128}}/{table:[A-Za-z0-9_.-]{1,128}}", named("table")).ok());
  // Shares the subrouter's prefix. "/server/s/other" fits no route inside it, so the search goes
  // on to this one and the middleware is not run.
  ASSERT_TRUE(router_.Handle("/server/{x}/other", named("other")).ok());

  EXPECT_EQ(serve("/server/my.db-1_x").body, "server slug=my.db-1_x (mw)");
  EXPECT_EQ(serve("/server/my.db-1_x/").body, "server slug=my.db-1_x (mw)");
  EXPECT_EQ(serve("/server/s/db/d_b/public.t").body, "table dbname=d_b slug=s table=public.t (mw)");
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(serve("/server/s/other").body, "other x=s");
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(serve("/server/" + std::string(64, 'a')).status, 200);
  EXPECT_EQ(serve("/server/" + std::string(65, 'a')).status, 404);
  // The 64-character slug raised the count to 4; the 65-character one matched nothing and left it
  // there.
  EXPECT_EQ(ran, 4);
}

TEST_F(RouterTest, BadTemplatesAreErrors) {
  // Errors come back when the route is added, not at the first request: here a brace that is not
  // closed, then a variable without a name, then a regular expression that does not compile.
  EXPECT_FALSE(router_.Handle("/a/{x:[a-z]", named("x")).ok());
  EXPECT_FALSE(router_.Handle("/a/{:[a-z]+}", named("x")).ok());
  EXPECT_FALSE(router_.Handle("/a/{x:[a-z}", named("x")).ok());
}

}  // namespace
