/*
 * Loads template files from a temporary directory and checks which names end up in the set, what
 * renders, and what is returned and logged on failure. The fixture supplies the directory and a
 * write helper; tests put files there, call Load, then inspect the set or call Execute. Log text
 * is gathered in a stream while a capture object lives and searched after its block has ended.
 */
#include "util/template_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace {

class TemplateDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  void write(const std::string& rel, const std::string& text) {
    // Missing parents are created first, since an ofstream can't make directories: sub/inner.html
    // needs sub.
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  fs::path dir_{tmp_.path()};
};

}  // namespace

TEST_F(TemplateDirTest, LoadsRegularFilesByFileName) {
  write("test.html", "<p>{{Name}}</p>{{>footer.txt}}");
  write("footer.txt", "-- {{Name}}");
  write("sub/inner.html", "inner");
  fs::create_symlink(dir_ / "test.html", dir_ / "link.html");
  util::TemplateDir td;
  ASSERT_TRUE(td.Load(dir_.string()).ok());
  // Neither the file in sub nor the symlink is listed: just regular files directly in the
  // directory count.
  EXPECT_EQ(td.set().Names(), (std::vector<std::string>{"footer.txt", "test.html"}));

  auto out = td.Execute("test.html", util::TemplateData("Name", "O'Brien & Co"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "<p>O&#39;Brien &amp; Co</p>-- O&#39;Brien &amp; Co");
  EXPECT_FALSE(td.Execute("inner.html", {}).ok());
  EXPECT_FALSE(td.Execute("sub/inner.html", {}).ok());
}

TEST_F(TemplateDirTest, EmptyDirectoryLoads) {
  util::TemplateDir td;
  EXPECT_TRUE(td.Load(dir_.string()).ok());
  EXPECT_EQ(td.set().size(), 0u);
}

TEST_F(TemplateDirTest, FailuresAreLoggedAndReturned) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string log;
  } cases[] = {
      {{{"a.html", "ok"}, {"b.html", "{{#open}}"}}, "bad template: b.html: template: b.html: Unclosed section"},
      {{{"a.html", "{{>missing.html}}"}}, "bad template: a.html: template: a.html: no template named \"missing.html\""},
  };
  for (const auto& c : cases) {
    // Empties the directory between cases; otherwise the broken b.html of the first would still be
    // there in the second.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    for (const auto& [n, t] : c.files) write(n, t);
    std::ostringstream logs;
    util::Error err;
    util::TemplateDir td;
    {
      util::log::Capture cap(logs);
      err = td.Load(dir_.string());
    }
    EXPECT_FALSE(err.ok());
    EXPECT_NE(logs.str().find(c.log), std::string::npos) << logs.str();
  }

  std::ostringstream logs;
  util::TemplateDir td;
  {
    util::log::Capture cap(logs);
    EXPECT_FALSE(td.Load((dir_ / "nope").string()).ok());
  }
  EXPECT_NE(logs.str().find("failed to load templates: "), std::string::npos) << logs.str();
}

TEST_F(TemplateDirTest, ReloadReplacesEarlierSet) {
  write("old.html", "old");
  util::TemplateDir td;
  ASSERT_TRUE(td.Load(dir_.string()).ok());
  fs::remove(dir_ / "old.html");
  write("a.html", "a");
  write("b.html", "{{/broken}}");
  EXPECT_FALSE(td.Load(dir_.string()).ok());
  // A failed reload doesn't fall back to the earlier set: old.html is gone although Load returned
  // an error.
  EXPECT_FALSE(td.set().Has("old.html"));
  EXPECT_TRUE(td.set().Has("a.html"));  // parsed before the failure
}

TEST_F(TemplateDirTest, ExecuteUnknownLogsAndGivesNoText) {
  write("a.html", "a");
  util::TemplateDir td;
  ASSERT_TRUE(td.Load(dir_.string()).ok());
  std::ostringstream logs;
  {
    util::log::Capture cap(logs);
    auto out = td.Execute("b.html", {});
    EXPECT_FALSE(out.ok());
  }
  EXPECT_NE(logs.str().find("failed to execute template: "), std::string::npos) << logs.str();
}
