// The fixture of the page tests: the front end in this process over a fresh
// database with one user, serving real HTTP on a loopback port, and helpers
// that read the answers.
#pragma once

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/frontend.h"
#include "support/http.h"
#include "support/maindb.h"

namespace pagestest {

using testsupport::http_request;
using testsupport::HttpResponse;

// A failed decode is recorded but does not stop the test: the model comes back as far as Decode
// filled it.
inline statora::Model fixtureReport() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/report.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  statora::Model m;
  EXPECT_TRUE(statora::Decode(text, m).ok());
  // Replaces whatever the JSON holds, so the reported server version stays fixed even if the data
  // file changes.
  m.Settings["server_version_num"] = {"150007", "150007", "default"};
  return m;
}

class PagesTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the front end would start over a database that was not set up.
    if (IsSkipped() || HasFailure()) return;
    ui_ = testsupport::startFrontEnd(g_, mdb_);
    ASSERT_TRUE(ui_);
  }
  void TearDown() override {
    // ui_ is null when SetUp returned early. The front end stops before the base class tears down
    // the database it serves from.
    if (ui_) ui_->Stop();
    MainDBUserTest::TearDown();
  }
  std::string url(const std::string& path) { return testsupport::frontEndURL(*ui_, path); }
  HttpResponse get(const std::string& path, const std::string& cookie = "") {
    std::vector<std::string> h;
    if (!cookie.empty()) h.push_back(cookie);
    return http_request("GET", url(path), "", h);
  }
  std::string login(int64_t uid) { return testsupport::loginCookie(*mdb_, uid); }
  // Stores m as a quick report and returns its slug, or "" with a recorded failure; ASSERT cannot
  // be used in a function that returns a value.
  std::string quick(const statora::Model& m) {
    auto k = mdb_->QuickInsert(&m);
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->Slug : "";
  }
  // ASSERT leaves only this helper, so the calling test runs on after a failed insert unless it
  // checks HasFailure().
  void report(const std::string& apikey, const std::string& server, const statora::Model& m) {
    auto r = mdb_->InsertReport(apikey, server, std::make_shared<statora::Model>(m));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  vantreld::AppContext g_;
  std::shared_ptr<vantreld::webUI> ui_;
};

// The fallback cannot be mistaken for a real title, because the captured text never contains "<";
// an empty title element gives "".
inline std::string title(const std::string& body) {
  std::smatch m;
  return std::regex_search(body, m, std::regex("<title>([^<]*)</title>")) ? m[1].str() : "<no title>";
}

// The texts of the sidebar entries marked active.
inline std::vector<std::string> activeEntries(const std::string& body) {
  std::vector<std::string> out;
  std::regex re("<li class=\"active\"><a href=\"[^\"]*\">([^<]*)</a>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

inline bool has(const std::string& body, const std::string& needle) { return body.find(needle) != std::string::npos; }

}  // namespace pagestest
