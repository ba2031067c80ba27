// Route templates matched without recursion: the same answers and variable
// values as the regular-expression engine, and long paths on a small stack.
#include "util/web/pathpattern.h"

#include <pthread.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

using util::web::PathPattern;

// std::regex serves as the reference: every expression is tried on every path, and both the
// verdict and the captured value must agree.
TEST(PathPattern, AgreesWithTheExpressionEngine) {
  const std::string exprs[] = {
      "[a-zA-Z0-9=\\-\\/]+", "[A-Za-z0-9]{22}", "[0-9]{1,10}", "[A-Za-z0-9_.-]{1,64}", "[^/]+", "a*b?c{2,}",
      "\\d+x\\w*", ".{3}", "[]a]+", "[^]a]+", "[-a]+", "x\\.y", "[^a-c]{0,2}z",
  };
  // The runs of 64 and 65 letters lie on either side of the {1,64} limit, as do the numbers of 10
  // and 11 digits for {1,10}. The line breaks test that "." does not match them.
  const std::string paths[] = {
      "",          "a",        "report",  "a=b/c-d", "a b",  "a.b",   "abcdefghijABCDEFGHIJ12", "abcdefghijABCDEFGHI-12",
      "1234567890", "12345678901", "my.db-1_x", "bcc", "ccc", "abccc", "7x",     "7xy_z", "x.y", "xzy",  "]a]",
      "-a-",       "dz",       "abz",     "z",       "\n\n\n", "a/b", "=",     std::string(65, 'a'), std::string(64, 'a'),
  };
  for (const auto& e : exprs) {
    // The template "/p/{v:EXPR}/q" against the regular expression of it.
    PathPattern p;
    p.AddLiteral("/p/");
    ASSERT_TRUE(p.AddVariable("v", e).ok()) << e;
    p.AddLiteral("/q");
    // The added parentheses make the variable group 1, which is what vars["v"] is compared with.
    std::regex re("/p/(" + e + ")/q");
    for (const auto& s : paths) {
      std::string path = "/p/" + s + "/q";
      std::smatch m;
      bool want = std::regex_match(path, m, re);
      std::map<std::string, std::string> vars;
      EXPECT_EQ(p.Match(path, &vars), want) << e << " on " << path;
      if (want) {
        EXPECT_EQ(vars["v"], m[1].str()) << e << " on " << path;
      }
    }
  }
}

TEST(PathPattern, SeveralVariablesTakeTheLongestFirst) {
  PathPattern p;
  p.AddLiteral("/s/");
  ASSERT_TRUE(p.AddVariable("a", "[a-z/]+").ok());
  p.AddLiteral("/");
  ASSERT_TRUE(p.AddVariable("b", "[a-z]+").ok());
  std::map<std::string, std::string> vars;
  // "a" could take all of "x/y/z", but then nothing is left for the slash and "b". It gives back
  // characters until both fit, which leaves "x/y" and "z".
  ASSERT_TRUE(p.Match("/s/x/y/z", &vars));
  EXPECT_EQ(vars["a"], "x/y");
  EXPECT_EQ(vars["b"], "z");
  // "b" needs at least one letter, and no split of "x/y/" leaves one at the end.
  EXPECT_FALSE(p.Match("/s/x/y/", &vars));
  EXPECT_FALSE(p.Match("/s/", &vars));
}

TEST(PathPattern, UnsupportedExpressionsAreRefused) {
  for (std::string e : {"(a)", "a|b", "^a", "a$", "a+?", "a{2", "a{3,1}", "[a-", "[z-a]", "*a", "a\\", "{2}", "a**"}) {
    PathPattern p;
    EXPECT_FALSE(p.AddVariable("v", e).ok()) << e;
    // A pattern without parts matches the empty path, so this shows that the refused call added
    // nothing. It also shows that the variables may be left out with a null pointer.
    EXPECT_TRUE(p.Match("", nullptr)) << "a refused expression leaves nothing behind: " << e;
  }
}

// Matching runs on request threads: a long path must not need a deep stack.
void* matchLong(void* out) {
  PathPattern p;
  p.AddLiteral("/api/v1/");
  // An early return leaves the caller's flag at false, so this counts as a failure as well.
  if (!p.AddVariable("rest", "[a-zA-Z0-9=\\-\\/]+").ok()) return nullptr;
  std::map<std::string, std::string> vars;
  // The expression accepts every character here, the slash included. The second match adds a space
  // it does not accept, so the mismatch shows only after the whole path has been read.
  std::string rest(8184, 'a');
  rest[100] = '/';
  *static_cast<bool*>(out) = p.Match("/api/v1/" + rest, &vars) && vars["rest"] == rest &&
                             !p.Match("/api/v1/" + rest + " ", &vars);
  return nullptr;
}

TEST(PathPattern, LongPathOnASmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB for more than 8184 characters is about 32 bytes each, too little for a matcher that
  // calls itself once per character.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  bool ok = false;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, matchLong, &ok), 0);
  // The thread writes into the local `ok`, so it must have ended before the value is read or the
  // function returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

}  // namespace
