/*
 * Runs the page renderer against real template trees and asset maps in a temporary directory, and
 * checks the rendered text as well as which mistakes are reported, and when. A test writes its
 * files, builds a renderer on the template directory, sets asset map and reload mode, loads, then
 * renders by relative path. The asset map has to be enabled before the load, because loading
 * already rejects a template that calls an undefined function. Files are replaced by rename, so
 * tests can also change the disk under a renderer in use. A separate test at the end covers JSON
 * meant for script elements.
 */
#include "util/web/renderer.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/json/writer.h"
#include "util/log.h"

namespace fs = std::filesystem;
using util::TemplateData;
using util::web::Renderer;

namespace {

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root, dir_ would be the relative path "templates", and the tests would create
    // and remove files under the working directory. A fatal failure here keeps the test body from
    // running.
    ASSERT_FALSE(root_.empty());
    fs::create_directories(dir_);
  }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Write then rename, so a concurrent reader sees the old or the new file.
    fs::path tmp = p;
    // += appends to the file name itself, so "a.html" becomes "a.html.tmp-write" in the same
    // directory, and the rename stays within one file system.
    tmp += ".tmp-write";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named one could still hold the text in its buffer when the rename happens.
    std::ofstream(tmp) << text;
    fs::rename(tmp, p);
  }
  void tmpl(const std::string& rel, const std::string& text) { write(dir_ / rel, text); }
  // Each call writes the same path, outside the template tree. A second call therefore replaces
  // the map that a renderer was given earlier, which the reload test depends on.
  std::string assets(const std::string& json) {
    write(root_ / "assets.json", json);
    return (root_ / "assets.json").string();
  }

  // Failures are reported with EXPECT because the ASSERT macros need a function returning void.
  // After a failed render the caller still gets whatever is in out, and the test goes on.
  std::string render(Renderer& r, const std::string& name, const TemplateData& d = {}) {
    std::string out;
    util::Error err = r.Render(out, name, d);
    EXPECT_TRUE(err.ok()) << name << ": " << err.message();
    return out;
  }

  testsupport::TempDir tmp_;
  // Members are initialised in declaration order: tmp_ has to come before root_, and root_ before
  // dir_, as each is built from the one before.
  fs::path root_{tmp_.path()}, dir_{root_ / "templates"};
};

}  // namespace

// The nested partials cross directories in both directions, so loading cannot depend on the order
// in which files are found. X reaches the innermost template through two partials and is escaped
// once there.
TEST_F(RendererTest, NamesArePathsAndAllTemplatesSeeEachOther) {
  tmpl("login.html", "login[{{>server/overview.html}}]");
  tmpl("server/overview.html", "overview[{{>a/b/deep.html}}]");
  tmpl("a/b/deep.html", "deep {{X}}");
  Renderer r(dir_.string(), {});
  ASSERT_TRUE(r.Load().ok());
  EXPECT_EQ(render(r, "login.html", TemplateData("X", "<x>")), "login[overview[deep &lt;x&gt;]]");
  // A variable without data renders as nothing and is not an error.
  EXPECT_EQ(render(r, "a/b/deep.html"), "deep ");
  std::string out;
  // The file exists only as "server/overview.html"; its bare file name is not accepted as a short
  // form.
  EXPECT_FALSE(r.Render(out, "overview.html", {}).ok());
}

TEST_F(RendererTest, LoadFailures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    // Only a part of the message has to match, so the wording around it may change, but the
    // offending file, function or variable has to be named.
    std::string want;
  } cases[] = {
      {{{"a.html", "{{>nope.html}}"}}, "no template named \"nope.html\""},
      {{{"a.html", "ok"}, {"sub/b.html", "{{#x}}"}}, "sub/b.html"},
      {{{"a.html", "{{#fn.fmtMicros}}1{{/fn.fmtMicros}}"}}, "function \"fmtMicros\" not defined"},
      {{{"a.html", "{{#fn.asset}}app.css{{/fn.asset}}"}}, "function \"asset\" not defined"},
      {{{"a.html", "<p>{{{Name}}}</p>"}}, "\"Name\" written unescaped"},
  };
  for (const auto& c : cases) {
    // Leftovers would mix the cases: the broken a.html of one case could make the next load fail
    // for the wrong reason.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [n, t] : c.files) tmpl(n, t);
    Renderer r(dir_.string(), {});
    util::Error err = r.Load();
    ASSERT_FALSE(err.ok()) << c.want;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  // A directory that does not exist is an error, not an empty template set.
  Renderer missing((root_ / "nope").string(), {});
  EXPECT_FALSE(missing.Load().ok());
}

TEST_F(RendererTest, SymlinksAreFollowedForFilesOnly) {
  tmpl("real.html", "real");
  fs::create_symlink(dir_ / "real.html", dir_ / "alias.html");
  Renderer r(dir_.string(), {});
  ASSERT_TRUE(r.Load().ok());
  EXPECT_EQ(render(r, "alias.html"), "real");

  fs::create_directories(root_ / "elsewhere");
  // The linked directory is empty, so the link alone makes the load fail. The same renderer loaded
  // well a moment ago, which shows that a second Load walks the tree again.
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "linked");
  EXPECT_FALSE(r.Load().ok());
}

TEST_F(RendererTest, AssetFunction) {
  // The first name has blanks around it, which must not reach the URL. The second comes from the
  // data and holds a quote, so it shows whether the lookup uses the plain name and the output the
  // escaped one.
  tmpl("page.html", R"(<link href="{{#fn.asset}} app.css {{/fn.asset}}"><script src="{{#fn.asset}}{{JS}}{{/fn.asset}}">)");
  struct Case {
    // A name not in the map falls back to itself behind the prefix: a"b.js gives
    // /p/assets/a&#34;b.js. The second map has that key and gives x.js. "ASSETS" is accepted in
    // other letter case, but with both "Assets" and "assets" present the exact key supplies
    // app.css.
    std::string map, want;
  } cases[] = {
      {R"({"assets": {}})", R"(<link href="/p/assets/app.css"><script src="/p/assets/a&#34;b.js">)"},
      {R"({"assets": {"app.css": "app.3f2a9c.css", "a\"b.js": "x.js"}, "other": 1})",
       R"(<link href="/p/assets/app.3f2a9c.css"><script src="/p/assets/x.js">)"},
      {R"({"ASSETS": {"app.css": "upper.css"}})", R"(<link href="/p/assets/upper.css"><script src="/p/assets/a&#34;b.js">)"},
      {R"({"Assets": {"app.css": "folded.css"}, "assets": {"app.css": "exact.css"}})",
       R"(<link href="/p/assets/exact.css"><script src="/p/assets/a&#34;b.js">)"},
  };
  for (const auto& c : cases) {
    Renderer r(dir_.string(), {});
    ASSERT_TRUE(r.EnableAssetMapping(assets(c.map), "/p/assets/").ok()) << c.map;
    ASSERT_TRUE(r.Load().ok()) << c.map;
    EXPECT_EQ(render(r, "page.html", TemplateData("JS", "a\"b.js")), c.want) << c.map;
  }
}

TEST_F(RendererTest, AssetMapWithoutAssetsRegistersNoFunction) {
  tmpl("page.html", "{{#fn.asset}}app.css{{/fn.asset}}");
  // These maps are accepted without error but leave the asset function undefined, so the load
  // fails on the template. An empty object under "assets" differs: it does define the function,
  // and names then fall back to themselves.
  for (std::string map : {"{}", R"({"assets": null})", "null"}) {
    Renderer r(dir_.string(), {});
    ASSERT_TRUE(r.EnableAssetMapping(assets(map), "/assets/").ok()) << map;
    EXPECT_FALSE(r.Load().ok()) << map;
  }
}

TEST_F(RendererTest, BadAssetMapKeepsEarlierOne) {
  tmpl("page.html", "{{#fn.asset}}app.css{{/fn.asset}}");
  // Besides text that is not JSON, wrong types are refused at each level: the document, the
  // "assets" value and a single target.
  for (std::string bad : {"not json", R"({"assets": []})", R"({"assets": {"a": 1}})", "[1]"}) {
    Renderer r(dir_.string(), {});
    EXPECT_FALSE(r.EnableAssetMapping(assets(bad), "/assets/").ok()) << bad;
    EXPECT_FALSE(r.Load().ok()) << bad;  // still no map, so no asset function
  }
  Renderer r(dir_.string(), {});
  ASSERT_TRUE(r.EnableAssetMapping(assets(R"({"assets": {"app.css": "app.1.css"}})"), "/assets/").ok());
  // Both failing calls pass another prefix. The result "/assets/app.1.css" shows that neither the
  // map nor the prefix is touched unless the whole call succeeds.
  EXPECT_FALSE(r.EnableAssetMapping(assets("{broken"), "/other/").ok());
  EXPECT_FALSE(r.EnableAssetMapping((root_ / "missing.json").string(), "/other/").ok());
  ASSERT_TRUE(r.Load().ok());
  EXPECT_EQ(render(r, "page.html"), "/assets/app.1.css");
}

TEST_F(RendererTest, CallerFunctionsAndAssetPrecedence) {
  tmpl("page.html", "{{#fn.shout}}{{Name}}{{/fn.shout}} {{#fn.asset}}x.css{{/fn.asset}}");
  // The caller's "asset" is replaced once a mapping is enabled, even by an empty map: the page
  // shows /a/x.css and not "caller". The ampersand passing through "shout" comes out escaped
  // exactly once.
  util::TemplateFuncs funcs{
      {"shout", [](std::string_view a, const TemplateData*) { return std::string(a) + "!"; }},
      {"asset", [](std::string_view, const TemplateData*) { return std::string("caller"); }},
  };
  Renderer r(dir_.string(), funcs);
  ASSERT_TRUE(r.EnableAssetMapping(assets(R"({"assets": {}})"), "/a/").ok());
  ASSERT_TRUE(r.Load().ok());
  EXPECT_EQ(render(r, "page.html", TemplateData("Name", "Tom & Jerry")), "Tom &amp; Jerry! /a/x.css");
}

TEST_F(RendererTest, RenderUnknownLogsAndFails) {
  tmpl("a.html", "a");
  Renderer r(dir_.string(), {});
  ASSERT_TRUE(r.Load().ok());
  std::ostringstream logs;
  std::string out;
  util::Error err;
  {
    // The capture lives only in this block, so it has ended before the log text is examined; err
    // is declared outside to outlive it.
    util::log::Capture cap(logs);
    err = r.Render(out, "nope.html", {});
  }
  EXPECT_FALSE(err.ok());
  EXPECT_NE(logs.str().find("renderer: nope.html: "), std::string::npos) << logs.str();
}

TEST_F(RendererTest, RenderIntoResponse) {
  tmpl("a.html", "<p>{{X}}</p>");
  Renderer r(dir_.string(), {});
  ASSERT_TRUE(r.Load().ok());
  // This overload fills the body and also sets the content type, which the handler would otherwise
  // have to do.
  util::web::Response res;
  ASSERT_TRUE(r.Render(res, "a.html", TemplateData("X", "1<2")).ok());
  EXPECT_EQ(res.body, "<p>1&lt;2</p>");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RendererTest, WithoutReloadDiskChangesAreNotSeen) {
  tmpl("a.html", "v1");
  Renderer r(dir_.string(), {});
  ASSERT_TRUE(r.Load().ok());
  // The file is replaced after the load, yet rendering uses the set held in memory, since
  // automatic reload was not switched on.
  tmpl("a.html", "v2");
  EXPECT_EQ(render(r, "a.html"), "v1");
}

TEST_F(RendererTest, ReloadModePicksUpChangesAndKeepsLastGoodSet) {
  tmpl("a.html", "v1 {{>b.html}}");
  tmpl("b.html", "{{#fn.asset}}app.css{{/fn.asset}}");
  Renderer r(dir_.string(), {});
  r.SetAutoReload(true);
  ASSERT_TRUE(r.EnableAssetMapping(assets(R"({"assets": {"app.css": "app.1.css"}})"), "/assets/").ok());
  ASSERT_TRUE(r.Load().ok());
  EXPECT_EQ(render(r, "a.html"), "v1 /assets/app.1.css");

  // Template and map both change and Load is not called again: the next render has to notice both
  // by itself.
  tmpl("a.html", "v2 {{>b.html}}");
  assets(R"({"assets": {"app.css": "app.2.css"}})");
  EXPECT_EQ(render(r, "a.html"), "v2 /assets/app.2.css");

  // A broken template, a broken map: pages keep coming from the last good set.
  tmpl("b.html", "{{#fn.asset}}app.css");
  assets("{broken");
  EXPECT_EQ(render(r, "a.html"), "v2 /assets/app.2.css");
  // The new file is valid, but b.html is still broken and a set is taken over whole or not at all.
  // So c.html stays unknown until the mend below, after which it renders.
  tmpl("c.html", "new but set is broken");
  std::string out;
  EXPECT_FALSE(r.Render(out, "c.html", {}).ok());

  // Mended: the new set, with the map read again.
  tmpl("b.html", "[{{#fn.asset}}app.css{{/fn.asset}}]");
  assets(R"({"assets": {"app.css": "app.3.css"}})");
  EXPECT_EQ(render(r, "a.html"), "v2 [/assets/app.3.css]");
  EXPECT_EQ(render(r, "c.html"), "new but set is broken");
}

// Pages rendered while templates change on disk and reloads fail now and
// then: every page comes whole from one good set.
TEST_F(RendererTest, ConcurrentRendersDuringReloads) {
  tmpl("a.html", "{{>b.html}}");
  tmpl("b.html", "one");
  Renderer r(dir_.string(), {});
  r.SetAutoReload(true);
  ASSERT_TRUE(r.Load().ok());
  std::atomic<bool> stop{false};
  // The threads only count; the check happens once on the main thread after they are joined.
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string out;
        if (!r.Render(out, "a.html", {}).ok() || (out != "one" && out != "two")) bad++;
        done++;
      }
    });
  }
  // The middle version opens a section and does not close it, so a reload that meets it fails and
  // the render must fall back to "one" or "two".
  const char* versions[] = {"two", "{{#broken}}", "one"};
  // At least 300 writes are made, and writing goes on until 200 renders are done, so slowly
  // starting threads still meet changing files.
  for (int i = 0; i < 300 || done < 200; i++) tmpl("b.html", versions[i % 3]);
  stop = true;
  // The threads use the renderer and the counters by reference, so they must end before these
  // locals are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ScriptJSON, EscapesWhatEndsAScript) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":"</script><!--"})", R"({"a":"\u003c/script\u003e\u003c!--"})"},
      {R"(["a&b"])", R"(["a\u0026b"])"},
      {"[\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7\"]", "[\"\\u2028|\\u2029|\xE2\x80\xA7\"]"},
      {R"({"n":1,"t":true})", R"({"n":1,"t":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::web::ScriptJSON(c.in), c.want) << c.in;

  // Output of the JSON writer needs no change.
  util::json::Writer w;
  // The name holds characters that ScriptJSON would replace if they were still raw. Equal text
  // thus shows that the writer has escaped them already, and that existing escapes are not escaped
  // again.
  w.begin_object().field("name", "</script>&\xE2\x80\xA8").end_object();
  EXPECT_EQ(util::web::ScriptJSON(w.str()), w.str());
}
