// Form fields from request bodies: URL-encoded and multipart.
#include "util/web/form.h"

#include <gtest/gtest.h>

namespace {

using util::web::ParseForm;
using util::web::Request;

// Every request also carries an email in its query string. A parser that looked there would return
// it, and the cases that expect no email would fail. An empty type leaves the header out
// altogether.
Request post(const std::string& type, const std::string& body) {
  Request r;
  r.method = "POST";
  r.query = "email=from-query%40x";
  if (!type.empty()) r.headers.set("Content-Type", type);
  r.body = body;
  return r;
}

TEST(Form, Fields) {
  // The parts cover spaces around a value, a file upload, a header name in lower case, a line
  // break inside a value and a second "email" that must not replace the first.
  const std::string mp =
      "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n Bob <bob@x.com> \r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "data\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=\"pass\"\r\n\r\nline1\r\nline2\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nsecond\r\n"
      "--XyZ--\r\n";
  // Only the listed names are checked; other fields in the form do not fail a case.
  struct Case {
    const char* name;
    std::string type, body;
    std::vector<std::pair<std::string, std::string>> want;  // name, value ("<none>": absent)
  };
  // The cut-short case keeps 20 characters from the third boundary on: 7 for the boundary line and
  // 13 of the header name, "content-dispo". The email part before it is complete and must survive.
  std::vector<Case> cases = {
      {"url-encoded", "application/x-www-form-urlencoded",
       "email=a%2Bb%40x.com&name=Jo+Doe&pass=P%C3%A4ss1&empty=&flag",
       {{"email", "a+b@x.com"}, {"name", "Jo Doe"}, {"pass", "P\xC3\xA4ss1"}, {"empty", ""}, {"flag", ""}}},
      {"first value wins", "application/x-www-form-urlencoded; charset=UTF-8", "a=1&a=2", {{"a", "1"}}},
      {"bad escape drops the pair only", "application/x-www-form-urlencoded", "a=%zz&b=2&c=%4",
       {{"a", "<none>"}, {"b", "2"}, {"c", "<none>"}}},
      {"multipart", "multipart/form-data; boundary=XyZ", mp,
       {{"email", " Bob <bob@x.com> "}, {"pass", "line1\r\nline2"}, {"file", "<none>"}}},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", mp, {{"pass", "line1\r\nline2"}}},
      {"multipart cut short keeps whole parts", "multipart/form-data; boundary=XyZ", mp.substr(0, mp.find("--XyZ\r\ncontent-disposition") + 20),
       {{"email", " Bob <bob@x.com> "}, {"pass", "<none>"}}},
      {"no query string", "", "", {{"email", "<none>"}}},
      {"other type", "application/json", R"({"email":"x"})", {{"email", "<none>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseForm(post(c.type, c.body));
    for (const auto& [name, value] : c.want) {
      // get gives "" both for an absent field and for an empty one, so only has can tell them
      // apart.
      if (value == "<none>") {
        EXPECT_FALSE(f.has(name)) << name;
        EXPECT_EQ(f.get(name), "") << name;
      } else {
        EXPECT_TRUE(f.has(name)) << name;
        EXPECT_EQ(f.get(name), value) << name;
      }
    }
  }
}

TEST(Form, IncompleteBodyIsNotRead) {
  auto r = post("application/x-www-form-urlencoded", "a=1");
  // The body alone would parse to a=1. The error set on the request is what must keep the field
  // out.
  r.body_error = "too large";
  EXPECT_FALSE(ParseForm(r).has("a"));
}

}  // namespace
