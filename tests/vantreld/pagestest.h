// The fixture of the page tests: the front end in this process over a fresh
// database with one user, serving real HTTP on a loopback port, and helpers
// that read the answers.
#pragma once

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/maindb.h"
#include "util/crypter.h"
#include "util/slug.h"
#include "vantreld/web/webui.h"

namespace pagestest {

using testsupport::http_request;
using testsupport::HttpResponse;

inline statora::Model fixtureReport() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/report.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  statora::Model m;
  EXPECT_FALSE(statora::Decode(text, m));
  m.Settings["server_version_num"] = {"150007", "150007", "default"};
  return m;
}

class NoRest : public api::RestV1 {
 public:
  std::pair<api::RespQuick, int> Quick(const util::web::Request&, api::ReqQuick) override { return {{}, 500}; }
  int Report(api::ReqReport) override { return 500; }
};

class PagesTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    g_.ext = {"http://127.0.0.1/", "/"};
    g_.siteConfig[vantreld::kSiteSecretKey] = std::string(16, 's');
    util::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    g_.config.Set(cfg);
    ui_ = std::make_shared<vantreld::webUI>(g_);
    ui_->setDummyCost(4);
    ASSERT_FALSE(ui_->Start(mdb_, std::make_shared<NoRest>(), vantreld::newWebAPI(mdb_, g_)));
  }
  void TearDown() override {
    if (ui_) ui_->Stop();
    MainDBUserTest::TearDown();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(ui_->port()) + path; }
  HttpResponse get(const std::string& path, const std::string& cookie = "") {
    std::vector<std::string> h;
    if (!cookie.empty()) h.push_back(cookie);
    return http_request("GET", url(path), "", h);
  }
  std::string login(int64_t uid) {
    std::string sid = util::MakeSlug();
    EXPECT_FALSE(mdb_->SessionCreate(sid, uid));
    vantreld::cookieData rec{sid, vantreld::UnixNow() + 3600};
    return "Cookie: vnsk=" + *util::NewCrypter(std::string(16, 's'))->EncryptGob(rec, "");
  }
  std::string quick(const statora::Model& m) {
    auto k = mdb_->QuickInsert(&m);
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->Slug : "";
  }
  void report(const std::string& apikey, const std::string& server, const statora::Model& m) {
    auto r = mdb_->InsertReport(apikey, server, std::make_shared<statora::Model>(m));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  vantreld::AppContext g_;
  std::shared_ptr<vantreld::webUI> ui_;
};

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
