// The template and asset files of the checkout (the tests run with the
// checkout as working directory): every listed file exists, loads the way
// the daemon loads it and renders with the data its callers give.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/template_dir.h"
#include "util/web/renderer.h"
#include "vantreld/web/pages/pages.h"

namespace fs = std::filesystem;
using util::TemplateData;

namespace {

// Names are relative to the page template directory, in the form Render takes them. A page is
// rendered by the first test only if it is listed here.
const char* kPages[] = {
    "400.html", "500.html", "signup.html", "emailexists.html", "email-verify-ok.html", "email-verify-error.html",
    "invite.html", "login.html", "forgot.html", "forgot2.html", "reset.html", "reset2.html", "profile.html",
    "quick/overview.html", "quick/repl.html", "quick/wal.html", "quick/bgw.html", "quick/backends.html",
    "quick/vacuum.html", "quick/roles.html", "quick/tblspc.html", "quick/db.html", "quick/settings.html",
    "servers.html", "server/overview.html", "server/repl.html", "server/wal.html", "server/bgw.html",
    "server/backends.html", "server/queries.html", "server/vacuum.html", "server/roles.html", "server/tblspc.html",
    "server/dbs.html", "server/db.html", "server/table.html", "server/locks.html", "server/config.html",
    "server/alerts.html", "server/chalerts.html", "server/diag.html", "server/topk.html",
};

// Names relative to templates-email, so "reset.html" here is another file than the page of that
// name in kPages. MailTemplatesLoad only checks that each one is in the loaded set; the tests
// after it render them with data.
const char* kMails[] = {
    "alerts.html", "alerts-slack.txt", "chalerts.html", "chalerts-slack.txt", "chalerts-xmatters.txt",
    "mondaymail.html", "verify.html", "reset.html", "share-invite.html", "share-notify.html", "test.html",
};

// The page-template functions the daemon registers. Templates that call a
// function must find it here, so keep this in step with the daemon's table.
util::TemplateFuncs page_funcs() { return vantreld::pages::pageTemplateFuncs(); }

// `from` must not be empty: find would then match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "a" into "aa" and stops at p = 2.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// The list type is given explicitly, so a call with no items still yields a list and not an
// untyped value.
TemplateData list_of(std::initializer_list<TemplateData> items) {
  TemplateData l(TemplateData::type::list);
  for (const auto& i : items) l.push_back(i);
  return l;
}

// "Children" is set to an empty list instead of being left out, so the entry has a value of the
// right type for a template that walks the children.
TemplateData sidebar_entry(const std::string& text, const std::string& href, bool active) {
  TemplateData e;
  e.set("Text", text);
  e.set("Href", href);
  e.set("Active", active);
  e.set("Children", TemplateData(TemplateData::type::list));
  return e;
}

}  // namespace

// Setup failures end the test at once, as nothing after them could pass; failures of single pages
// are only recorded.
TEST(TemplatesOnDisk, PageTemplatesLoadAndRender) {
  util::web::Renderer r("usr/share/vantrel/templates", page_funcs());
  // The second argument is the URL prefix put before the mapped file name. The href check in the
  // loop below expects exactly this prefix.
  ASSERT_TRUE(r.EnableAssetMapping("usr/share/vantrel/assets.json", "/assets/").ok());
  util::Error err = r.Load();
  ASSERT_TRUE(err.ok()) << err.message();

  // One data set serves all the pages, so it holds what the shared page frame needs and little
  // that belongs to a single page. The angle brackets in the title are there to show that values
  // are escaped.
  TemplateData data;
  data.set("HeadTitle", "Vantrel - <Page>");
  data.set("ExtURLFull", "https://vantrel.example/");
  data.set("ExtURLPath", "/");
  data.set("ShowCrisp", true);
  data.set("Slug", "pg1");
  data.set("Name", "pg1");
  // The second entry has no link and is not active, so the sidebar is rendered with both kinds of
  // entry.
  data.set("Sidebar", list_of({sidebar_entry("Overview", "/server/pg1", true), sidebar_entry("Databases", "", false)}));
  // The build maps each asset to a fingerprinted copy beside it.
  std::ifstream mapFile("usr/share/vantrel/assets.json");
  // The null argument means no parser callback, and false turns off parse exceptions. If the
  // "assets" key is absent, the empty object makes the lookup below give "", which then fails the
  // name check.
  const auto assets = nlohmann::json::parse(mapFile, nullptr, false).value("assets", nlohmann::json::object());
  const std::string css = assets.value("app.css", "");
  // Ten lower-case hex digits must stand between the name and the extension: "app.0123456789.css"
  // passes, plain "app.css" does not. The name is checked first because the file path and the
  // expected href are built from it.
  ASSERT_TRUE(std::regex_match(css, std::regex("app\\.[0-9a-f]{10}\\.css"))) << css;
  ASSERT_TRUE(std::filesystem::is_regular_file("usr/share/vantrel/assets/" + css)) << css;
  for (const char* page : kPages) {
    std::string out;
    err = r.Render(out, page, data);
    // Not an ASSERT, so one broken page does not hide the results of the pages after it.
    EXPECT_TRUE(err.ok()) << page << ": " << err.message();
    EXPECT_NE(out.find("<title>Vantrel - &lt;Page&gt;</title>"), std::string::npos) << page;
    EXPECT_NE(out.find("href=\"/assets/" + css + "\""), std::string::npos) << page;
    // The closing tag comes last in a page, so finding it shows that the output was not cut off
    // midway.
    EXPECT_NE(out.find("</html>"), std::string::npos) << page;
  }
}

TEST(TemplatesOnDisk, MailTemplatesLoad) {
  util::TemplateDir td;
  util::Error err = td.Load("usr/share/vantrel/templates-email");
  ASSERT_TRUE(err.ok()) << err.message();
  for (const char* m : kMails) EXPECT_TRUE(td.set().Has(m)) << m;
  // The test mail is rendered with no data at all, so its template has to work without any key.
  auto test = td.Execute("test.html", {});
  ASSERT_TRUE(test.ok());
  EXPECT_NE(test->find("Vantrel test mail"), std::string::npos);
}

// Renders the same two templates twice: first with one critical and one warning, then with nothing
// left open. The two results must exclude each other's wording.
TEST(TemplatesOnDisk, AlertMails) {
  util::TemplateDir td;
  ASSERT_TRUE(td.Load("usr/share/vantrel/templates-email").ok());
  TemplateData item;
  item.set("Text", "Table size is greater than 1 GiB");
  item.set("ObjectName", "shop.public.orders");
  item.set("ObjectLink", "https://v.example/server/pg1/db/shop/public.orders");
  item.set("Current", "2 GiB");
  item.set("FullQuery", "");
  // The copy keeps the text, link and current value of the first item. Only the name and the query
  // differ, with the name being a shortened form of the query, so the checks can tell which of the
  // two a template printed.
  TemplateData warn = item;
  warn.set("ObjectName", "select * from t where a < 1");
  warn.set("FullQuery", "select * from t where a < 1 and b > 2");
  TemplateData info;
  info.set("Server", "pg1");
  info.set("At", "2019-05-01 12:00:00 UTC");
  info.set("ServerLink", "https://v.example/server/pg1/");
  info.set("Criticals", list_of({item}));
  info.set("Warnings", list_of({warn}));
  // The total is a text set by the caller and not counted from the lists: one critical and one
  // warning make "2". Change it along with the lists.
  info.set("Total", "2");

  auto mail = td.Execute("alerts.html", info);
  ASSERT_TRUE(mail.ok());
  // The needle ends at the closing quote of the href, so further attributes may follow it in the
  // tag.
  EXPECT_NE(mail->find(R"(<a href="https://v.example/server/pg1/db/shop/public.orders")"), std::string::npos);
  // The mail has to show the whole query, including the part after "and" that the shortened name
  // lacks, with its comparison signs escaped.
  EXPECT_NE(mail->find("select * from t where a &lt; 1 and b &gt; 2"), std::string::npos);
  EXPECT_EQ(mail->find("All alerts are resolved"), std::string::npos);
  // The quote directly after the slash matters: without it the longer object links, which start
  // with the same address, would match too.
  EXPECT_NE(mail->find(R"(<a href="https://v.example/server/pg1/")"), std::string::npos) << "the server's page";

  auto slack = td.Execute("alerts-slack.txt", info);
  ASSERT_TRUE(slack.ok());
  // Slack links need real angle brackets, but rendering escapes those. The template therefore
  // writes markers that are replaced after rendering, and a "<" that came from the data stays
  // "&lt;".
  std::string text = replace_all(replace_all(*slack, "@L", "<"), "@R", ">");
  EXPECT_NE(text.find("<https://v.example/server/pg1/db/shop/public.orders|shop.public.orders> is 2 GiB"),
            std::string::npos)
      << text;
  // In Slack the shortened name is the link text: it stands between the "|" and the closing
  // bracket.
  EXPECT_NE(text.find("|select * from t where a &lt; 1>"), std::string::npos) << text;
  // Loops and conditions in the template must not leave blank lines in the message.
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;

  // A resolved notification: no items, total 0.
  TemplateData resolved;
  resolved.set("Server", "pg1");
  resolved.set("At", "2019-05-01 12:00:00 UTC");
  resolved.set("ServerLink", "https://v.example/server/pg1/");
  // Both lists are present but empty, which is a different case from missing keys.
  resolved.set("Criticals", TemplateData(TemplateData::type::list));
  resolved.set("Warnings", TemplateData(TemplateData::type::list));
  resolved.set("Total", "0");
  auto ok = td.Execute("alerts-slack.txt", resolved);
  ASSERT_TRUE(ok.ok());
  // The whole text is compared, so a leftover heading or blank line would fail. The link markers
  // are still in it because this output has not been through replace_all.
  EXPECT_EQ(*ok,
            "*Vantrel Alerts for @Lhttps://v.example/server/pg1/|pg1@R* (2019-05-01 12:00:00 UTC)\n"
            ":white_check_mark: All alerts are resolved.\n");
  auto okmail = td.Execute("alerts.html", resolved);
  ASSERT_TRUE(okmail.ok());
  EXPECT_NE(okmail->find("All alerts are resolved"), std::string::npos);
}

// One change has only a current value and the other only a previous one, so the templates must
// leave out the label of the empty side.
TEST(TemplatesOnDisk, ChangeAlertTexts) {
  util::TemplateDir td;
  ASSERT_TRUE(td.Load("usr/share/vantrel/templates-email").ok());
  TemplateData added;
  // The quotes around the table name are there for the escaping: they come out of every template
  // as "&#34;", and each channel deals with that in its own way.
  added.set("Item", "New Index Added to Table \"orders\"");
  added.set("Prev", "");
  added.set("Curr", "shop.public.orders_idx");
  TemplateData deleted;
  deleted.set("Item", "Role Deleted");
  deleted.set("Prev", "r1");
  deleted.set("Curr", "");
  TemplateData info;
  info.set("Server", "pg1");
  info.set("PrevAt", "2019-05-01 12:00:00 UTC");
  info.set("CurrAt", "2019-05-01 12:01:00 UTC");
  info.set("Changes", list_of({added, deleted}));

  // The Slack text is sent after "@L", "@R" and "&#34;" are replaced.
  auto slack = td.Execute("chalerts-slack.txt", info);
  ASSERT_TRUE(slack.ok());
  // "curr=" must follow the item text directly, which proves that the empty previous value printed
  // nothing.
  EXPECT_NE(slack->find("New Index Added to Table &#34;orders&#34; curr=`shop.public.orders_idx`"), std::string::npos)
      << *slack;
  // The line break right after the previous value shows the same for an empty current value.
  EXPECT_NE(slack->find("Role Deleted prev=`r1`\n"), std::string::npos) << *slack;

  // The xMatters text is sent with "&#34;" removed.
  auto xm = td.Execute("chalerts-xmatters.txt", info);
  ASSERT_TRUE(xm.ok());
  // With the entities removed, the quoted table name becomes plain "orders". The line break at the
  // end of the needle rules out trailing text.
  EXPECT_NE(replace_all(*xm, "&#34;", "").find("- New Index Added to Table orders: curr=shop.public.orders_idx\n"),
            std::string::npos)
      << *xm;

  auto mail = td.Execute("chalerts.html", info);
  ASSERT_TRUE(mail.ok());
  // The HTML mail needs no replacing afterwards, as a mail reader shows the entity as a quote.
  EXPECT_NE(mail->find("New Index Added to Table &#34;orders&#34;"), std::string::npos);
}

// Renders each account mail with its own keys. The checks are for the links people have to click
// and for the escaping of names.
TEST(TemplatesOnDisk, AccountMails) {
  util::TemplateDir td;
  ASSERT_TRUE(td.Load("usr/share/vantrel/templates-email").ok());

  TemplateData monday;
  // The keys of this mail start in lower case, unlike those of the other mails. They must be
  // spelled as the template has them.
  monday.set("name", "Ann");
  monday.set("email", "ann@example.com");
  for (const char* k : {"serverCount", "dbCount", "tableCount", "indexCount", "schemaCount"}) monday.set(k, "3");
  monday.set("extURLFull", "https://v.example/");
  // This value is finished HTML in which the caller has already escaped the database name. It must
  // pass through unchanged: a second escaping would turn "&lt;" into "&amp;lt;" and show the span
  // as text.
  monday.set("stat1", R"(Database <span style="color: #2c9ab7"><b>pg1.a&lt;b</b></span> had 2 deadlocks)");
  monday.set("stat2", "two");
  monday.set("stat3", "three");
  auto mm = td.Execute("mondaymail.html", monday);
  ASSERT_TRUE(mm.ok());
  EXPECT_NE(mm->find(R"(<li>Database <span style="color: #2c9ab7"><b>pg1.a&lt;b</b></span> had 2 deadlocks</li>)"),
            std::string::npos);
  // The template appends "servers" to the base address, which therefore has to end in a slash.
  EXPECT_NE(mm->find(R"(href="https://v.example/servers")"), std::string::npos);

  TemplateData verify;
  verify.set("Name", "Ann & Bob");
  verify.set("Link", "https://v.example/verify/AbCdEfGhIjKlMnOpQrStUv");
  auto v = td.Execute("verify.html", verify);
  ASSERT_TRUE(v.ok());
  EXPECT_NE(v->find(R"(href="https://v.example/verify/AbCdEfGhIjKlMnOpQrStUv")"), std::string::npos);
  EXPECT_NE(v->find("Ann &amp; Bob"), std::string::npos);

  TemplateData reset;
  reset.set("Email", "ann@example.com");
  reset.set("Link", "https://v.example/reset/AbCdEfGhIjKlMnOpQrStUv");
  reset.set("ExtURLFull", "https://v.example/");
  reset.set("ExtURLPath", "/");
  reset.set("ShowCrisp", false);
  auto rs = td.Execute("reset.html", reset);
  ASSERT_TRUE(rs.ok());
  EXPECT_NE(rs->find(R"(href="https://v.example/reset/AbCdEfGhIjKlMnOpQrStUv")"), std::string::npos);

  // One data set for both share mails: the invitation links to "Link", the notice to "LoginLink".
  TemplateData share;
  share.set("Name", "Ann");
  share.set("Server", "pg<1>");
  share.set("Link", "https://v.example/invite/AbCdEfGhIjKlMnOpQrStUv");
  share.set("LoginLink", "https://v.example/login");
  auto inv = td.Execute("share-invite.html", share);
  ASSERT_TRUE(inv.ok());
  EXPECT_NE(inv->find(R"(href="https://v.example/invite/AbCdEfGhIjKlMnOpQrStUv")"), std::string::npos);
  // Only the value is escaped; the bold tags around it belong to the template.
  EXPECT_NE(inv->find("<b>pg&lt;1&gt;</b>"), std::string::npos);
  auto notify = td.Execute("share-notify.html", share);
  ASSERT_TRUE(notify.ok());
  EXPECT_NE(notify->find(R"(href="https://v.example/login")"), std::string::npos);
}

TEST(TemplatesOnDisk, Assets) {
  std::ifstream ico("usr/share/vantrel/assets/favicon.ico", std::ios::binary);
  ASSERT_TRUE(ico);
  std::string bytes((std::istreambuf_iterator<char>(ico)), std::istreambuf_iterator<char>());
  // An icon file starts with a header of 6 bytes and then has 16 bytes for each image. 22 bytes
  // thus hold the first entry, and the reads below, up to byte 21, stay inside the string.
  ASSERT_GE(bytes.size(), 22u);
  // ICONDIR: reserved 0, type 1 (icon), at least one image; the first
  // image's size and offset lie within the file.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
  // The image count is a 16-bit number at offset 4, low byte first. The casts keep a byte above
  // 0x7f from turning negative where char is signed.
  EXPECT_GE(uint8_t(bytes[4]) | uint8_t(bytes[5]) << 8, 1);
  // Reads 32 bits, low byte first, whatever the byte order of the machine: the bytes 16 00 00 00
  // (hex) give 22. The caller must leave four bytes from `at` on.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  // The first entry starts at 6, with its size 8 bytes in (14) and its offset 12 bytes in (18). An
  // image of 100 bytes at offset 22 needs a file of at least 122. The sum is made in size_t so
  // that two large 32-bit values do not wrap where size_t has 64 bits.
  EXPECT_LE(size_t(u32(14)) + u32(18), bytes.size());

  EXPECT_TRUE(fs::is_regular_file("usr/share/vantrel/assets/robots.txt"));
  std::ifstream robots("usr/share/vantrel/assets/robots.txt");
  std::string first;
  // getline drops the "\n" but would keep a "\r", so a file with Windows line ends fails here.
  std::getline(robots, first);
  EXPECT_EQ(first, "User-agent: *");
}
