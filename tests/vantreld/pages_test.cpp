// The quick-view pages, the server list and the server pages over real HTTP,
// with the front end in this process over a fresh database, and the pages'
// helpers (sidebars, report trimming, the two template functions, the
// settings version key).
#include <regex>

#include <gtest/gtest.h>

#include "pagestest.h"
#include "support/logcap.h"
#include "vantreld/web/pages/pages.h"

namespace {

using namespace pagestest;

TEST_F(PagesTest, QuickPagesTitlesSidebarAndFigures) {
  // quick() stores the report and returns the slug under which the pages find it.
  const std::string slug = quick(fixtureReport());
  struct Case {
    // "active" is the text of the one sidebar entry that must be marked, and "shows" is a text
    // found in the page's own content.
    std::string path, title, active, shows;
  } cases[] = {
      {"", "Quick Overview", "Overview", "PostgreSQL 15.7"},
      {"/repl", "Quick Replication", "Replication", "Replication slots"},
      {"/wal", "WAL Files", "WAL Files", "Redo point"},
      {"/bgw", "BG Writer", "BG Writer", "Who wrote the buffers"},
      {"/backends", "Backends", "Backends", "id=\"backends\""},
      {"/vacuum", "Vacuum", "Vacuum Progress", "id=\"vacuum\""},
      {"/roles", "Roles", "Roles", "id=\"roles\""},
      {"/tblspc", "Tablespaces", "Tablespaces", "id=\"tablespaces\""},
      {"/db/16386", "Database shop", "shop", "order_items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get("/quick/" + slug + c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(title(r.body), c.title);
    // Compares the whole list, so a second marked entry fails as much as a missing one.
    EXPECT_EQ(activeEntries(r.body), std::vector<std::string>{c.active});
    EXPECT_TRUE(has(r.body, c.shows));
    // The sidebar lists the report's databases on every quick page, not just on the database
    // pages.
    EXPECT_TRUE(has(r.body, "href=\"/quick/" + slug + "/db/5\">postgres</a>"));
  }
  auto r = get("/quick/" + slug);
  // Two backends against max_connections 200; the uptime from start_time.
  EXPECT_TRUE(has(r.body, "<p class=\"big\" id=\"fig-connections\">2 / 200</p>")) << r.body;
  // Valid for about a day: Until is the stored valid_until.
  std::string until = std::to_string(std::stoll(sqlValue("SELECT floor(extract(epoch FROM valid_until))::bigint FROM quick")));
  // The SQL rounds valid_until down to whole seconds, so the comparison is with an integer
  // timestamp in the page.
  EXPECT_TRUE(has(r.body, "data-unix=\"" + until + "\""));
  // The other database's tables stay off a database's page.
  auto pg = get("/quick/" + slug + "/db/5");
  // order_items belongs to shop, whose OID is 16386; OID 5 is postgres.
  EXPECT_FALSE(has(pg.body, "order_items"));
}

TEST_F(PagesTest, QuickNotFound) {
  auto m = fixtureReport();
  const std::string live = quick(m);
  // Storing the same report again gives a second slug, so one can expire while the other stays
  // valid.
  const std::string expired = quick(m);
  sql("UPDATE quick SET valid_until = now() - interval '1 second' WHERE slug = '" + expired + "'");
  // A slug of 22 letters and digits under which nothing was stored.
  const std::string never = "abcdefghijABCDEFGHIJ12";
  for (const std::string& slug : {never, expired}) {
    for (const char* sub : {"", "/repl", "/wal", "/bgw", "/backends", "/vacuum", "/roles", "/tblspc", "/db/5",
                            "/settings"}) {
      SCOPED_TRACE(slug + sub);
      // An expired slug must give the same answer as one that never existed, on every sub-page.
      auto r = get("/quick/" + slug + sub);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "Not Found\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Here the slug is valid and only the OID is unknown. The visitor sees the same plain 404, while
  // the log names the OID and the slug.
  testsupport::LogCapture log;
  auto r = get("/quick/" + live + "/db/4242");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found\n");
  EXPECT_TRUE(has(log.text(), "no oid [4242] in model for slug [" + live + "]")) << log.text();
}

TEST_F(PagesTest, QuickDBPageFirstOfDuplicateOIDsAndActiveChild) {
  auto m = fixtureReport();
  // The copy keeps OID 16386 and changes only the name, so two databases answer to the same link.
  // The page must take the first in report order, shop.
  m.Databases.push_back(m.Databases[1]);
  m.Databases.back().Name = "shadow";
  const std::string slug = quick(m);
  auto r = get("/quick/" + slug + "/db/16386");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(title(r.body), "Database shop");
  // Both children share the link; the first is marked, "Databases" is not.
  EXPECT_EQ(activeEntries(r.body), std::vector<std::string>{"shop"});
  EXPECT_FALSE(has(r.body, "<li class=\"active\"><span>Databases"));
}

TEST(PageHelpers, SettingsVersionKey) {
  // From 110000 up the key is "11", and 100000 to 109999 give "10". The 9.x versions keep two
  // parts: 90624 / 10000 is 9 and 90624 / 100 % 100 is 6, giving "9.6". 80400 falls back to "9.3".
  // Text that is not entirely a number, such as "12x", gives an empty key, just like a missing
  // setting.
  struct Case {
    const char* value;  // nullptr: no setting
    std::string key;
  } cases[] = {{"150007", "11"}, {"120000", "11"}, {"110000", "11"}, {"109999", "10"}, {"100000", "10"},
               {"90624", "9.6"}, {"90200", "9.2"}, {"90000", "9.0"}, {"80400", "9.3"},  {"abc", ""},
               {"", ""},         {"12x", ""},      {nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    statora::Model m;
    // With a null value the entry is left out altogether, which is a different input from an empty
    // string.
    if (c.value) m.Settings["server_version_num"] = {c.value, "", ""};
    EXPECT_EQ(vantreld::pages::settingsVersionKey(m), c.key);
  }
}

TEST_F(PagesTest, QuickSettingsPage) {
  auto m = fixtureReport();
  auto r = get("/quick/" + quick(m) + "/settings");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(title(r.body), "Settings");
  EXPECT_EQ(activeEntries(r.body), std::vector<std::string>{"Settings"});
  // The report's value, boot value and source fill the catalogue's entry;
  // a value away from its boot value is marked.
  std::regex row("<tr class=\"changed\" data-setting=\"max_connections\"><td class=\"mono\">max_connections</td>"
                 "<td class=\"mono\">200</td><td>[^<]*</td><td class=\"mono\">100</td>"
                 "<td><span class=\"tag source-set\">configuration file</span></td>");
  // max_connections is 200 with a boot value of 100, so its row carries the "changed" class. The
  // third cell is left open by the pattern. On failure only the first 3000 characters of the page
  // are printed.
  EXPECT_TRUE(std::regex_search(r.body, row)) << r.body.substr(0, 3000);

  // 90200 gives the valid key "9.2", for which the catalogue has no entries. That is a normal page
  // with a notice, not an error.
  m.Settings["server_version_num"] = {"90200", "", ""};
  r = get("/quick/" + quick(m) + "/settings");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "no entries for this server's version"));

  // Without the version the key is empty, and the page turns into the error page with a log line
  // naming the slug.
  m.Settings.erase("server_version_num");
  testsupport::LogCapture log;
  const std::string slug = quick(m);
  r = get("/quick/" + slug + "/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Something went wrong"));
  EXPECT_TRUE(has(log.text(), "failed to get, or bad version number: slug=" + slug));
}

TEST_F(PagesTest, StorageFailureGivesThe500Page) {
  // Slug, server report and login are all made while the tables still exist; the failure should
  // hit the page request and not the preparation.
  const std::string slug = quick(fixtureReport());
  report("u@example.com", "db1", fixtureReport());
  const std::string cookie = login(uid_);
  sql("DROP TABLE quick");
  // The server pages look at shares even for the user's own server, so dropping this table is
  // enough to break them.
  sql("DROP TABLE server_shares");
  for (std::string path : {"/quick/" + slug, "/quick/" + slug + "/wal", "/quick/" + slug + "/db/5",
                           "/quick/" + slug + "/settings", std::string("/servers"), std::string("/server/db1"),
                           std::string("/server/db1/dbs")}) {
    SCOPED_TRACE(path);
    auto r = get(path, cookie);
    // The error page arrives with status 200, so it has to be told by its text.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "Something went wrong")) << r.body.substr(0, 500);
    // Nothing from the report may appear next to the error text.
    EXPECT_FALSE(has(r.body, "PostgreSQL 15.7"));
  }
}

TEST_F(PagesTest, ServerPagesTitlesSidebarAndTail) {
  report("u@example.com", "db1", fixtureReport());
  const std::string cookie = login(uid_);
  // Database and table pages have no sidebar entry of their own and mark "Databases".
  struct Case {
    std::string path, title, active, shows;
  } cases[] = {
      {"", "Vantrel - db1", "Overview", "PostgreSQL 15.7"},
      {"/", "Vantrel - db1", "Overview", "PostgreSQL 15.7"},
      {"/dbs", "Vantrel - db1 Databases", "Databases", "order_items"},
      {"/queries", "Vantrel - db1 Queries", "Queries", "UPDATE orders SET status"},
      {"/backends", "Vantrel - db1 Backends", "Backends", "id=\"backends\""},
      {"/tblspc", "Vantrel - db1 Tablespaces", "Tablespaces", "id=\"tablespaces\""},
      {"/repl", "Vantrel - db1 Replication", "Replication", "Replication slots"},
      {"/wal", "Vantrel - db1 WAL Files", "WAL Files", "Redo point"},
      {"/bgw", "Vantrel - db1 BG Writer", "BG Writer", "Who wrote the buffers"},
      {"/vacuum", "Vantrel - db1 Vacuum", "Vacuum Progress", "id=\"vacuum\""},
      {"/roles", "Vantrel - db1 Roles", "Roles", "id=\"roles\""},
      {"/db/shop", "Vantrel - db1 shop", "Databases", "order_items"},
      {"/db/shop/public.order_items", "Vantrel - db1 shop public.order_items", "Databases", "fig-table-size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get("/server/db1" + c.path, cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(title(r.body), c.title);
    EXPECT_EQ(activeEntries(r.body), std::vector<std::string>{c.active});
    EXPECT_TRUE(has(r.body, c.shows));
    // The server switcher keeps the section: TopbarTail.
    std::string tail = c.path == "/" || c.path.rfind("/db/", 0) == 0 ? "" : c.path;
    // "/server/db1/wal" links to the other servers' "/wal". For paths under "/db/" the tail is
    // empty and the switcher leads to the overview. "/dbs" does not start with "/db/" and keeps
    // its tail.
    EXPECT_TRUE(has(r.body, "<a href=\"/server/db1" + tail + "\">db1</a>")) << tail;
  }
  // With and without the trailing slash the overview must be the same page, byte for byte.
  EXPECT_EQ(get("/server/db1", cookie).body, get("/server/db1/", cookie).body);
}

TEST_F(PagesTest, ServerNotFound) {
  auto m = fixtureReport();
  report("u@example.com", "db1", m);
  const int64_t other = addUser("o@example.com");
  // A server that exists but belongs to another user, without a share. It must answer exactly like
  // a name nobody uses.
  report("o@example.com", "theirs", m);
  const std::string cookie = login(uid_);
  // The last path combines a real database with a real table that lies in a different one, so the
  // lookup has to use both parts.
  for (std::string path : {"/server/nosuch", "/server/nosuch/dbs", "/server/nosuch/db/shop", "/server/theirs",
                           "/server/theirs/repl", "/server/db1/db/nosuch", "/server/db1/db/nosuch/public.order_items",
                           "/server/db1/db/shop/public.nosuch", "/server/db1/db/postgres/public.order_items"}) {
    SCOPED_TRACE(path);
    auto r = get(path, cookie);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found\n");
  }
  // Without a login the pages send the visitor to the login page.
  auto r = get("/server/db1");
  // Only the absence of a 200 is checked, not the exact redirect.
  EXPECT_NE(r.status, 200);
  (void)other;
}

TEST_F(PagesTest, TablePageUsesThePathsDatabase) {
  auto m = fixtureReport();
  // Database "postgres" has a materialized view public.t, "shop" a plain
  // table of the same name.
  statora::Table t = m.Tables[0];
  // The same schema and table name goes into two databases. A lookup by name alone would find the
  // materialized view for both paths, as it is added first.
  t.SchemaName = "public";
  t.Name = "t";
  t.DBName = "postgres";
  // PostgreSQL's relation kinds: "m" is a materialized view and "r" an ordinary table. The kind
  // decides the word in the page's heading.
  t.RelKind = "m";
  // 111 << 20 bytes is 111 MiB; with 222 MiB for the other one, the size shows which entry was
  // used.
  t.Size = 111 << 20;
  m.Tables.push_back(t);
  t.DBName = "shop";
  t.RelKind = "r";
  t.Size = 222 << 20;
  m.Tables.push_back(t);
  report("u@example.com", "db1", m);
  const std::string cookie = login(uid_);

  auto mv = get("/server/db1/db/postgres/public.t", cookie);
  ASSERT_EQ(mv.status, 200);
  EXPECT_TRUE(has(mv.body, "<h1>Materialized view public.t"));
  EXPECT_TRUE(has(mv.body, "111 MiB"));
  auto plain = get("/server/db1/db/shop/public.t", cookie);
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(has(plain.body, "<h1>Table public.t"));
  EXPECT_TRUE(has(plain.body, "222 MiB"));
  EXPECT_FALSE(has(plain.body, "111 MiB"));
}

TEST_F(PagesTest, SharedServerOpenedByShareID) {
  const int64_t owner = addUser("owner@example.com");
  report("owner@example.com", "prod-main", fixtureReport());
  // A share names its receiver by e-mail address and not by user id, so the address must equal
  // that of the logged-in user.
  sql("INSERT INTO server_shares (id, server_id, receiver_email) SELECT 'shr1abc', id, 'u@example.com' FROM servers "
      "WHERE name = 'prod-main'");
  // Shares reach only a verified address.
  sql("UPDATE users SET email_verified_at = now() WHERE id = " + std::to_string(uid_));
  const std::string cookie = login(uid_);
  auto r = get("/server/shr1abc/repl", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  // Titles and headings show the server's name, while the links carry the share id, because that
  // is the receiver's slug.
  EXPECT_EQ(title(r.body), "Vantrel - prod-main Replication");
  EXPECT_TRUE(has(r.body, "<span class=\"server-name\">prod-main</span>"));
  EXPECT_TRUE(has(r.body, "href=\"/server/shr1abc/wal\""));
  // The owner's name is no slug for the receiver.
  EXPECT_EQ(get("/server/prod-main", cookie).status, 404);

  auto list = get("/servers", cookie);
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(has(list.body, "<a href=\"/server/shr1abc\">prod-main</a>"));
  // The user's own servers and the shared ones are listed apart, so the notice for an empty own
  // list stays even though a shared server is shown.
  EXPECT_TRUE(has(list.body, "No server has reported yet"));

  // An own server named like the share takes the slug: its name and report.
  addServer(uid_, "shr1abc");
  auto own = get("/server/shr1abc/repl", cookie);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(title(own.body), "Vantrel - shr1abc Replication");
  // The own server has no report, so this notice proves that the shared server's data is not shown
  // under it.
  EXPECT_TRUE(has(own.body, "id=\"no-report\""));
  (void)owner;
}

TEST_F(PagesTest, ServerWithoutReportAndProblems) {
  // The server is registered but has not sent a report, which is not the same as an unknown
  // server: its pages answer 200 with a notice.
  addServer(uid_, "fresh");
  const std::string cookie = login(uid_);
  for (const char* sub : {"", "/dbs", "/queries", "/backends", "/tblspc", "/repl", "/wal", "/bgw", "/vacuum", "/roles"}) {
    SCOPED_TRACE(sub);
    auto r = get(std::string("/server/fresh") + sub, cookie);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "id=\"no-report\"")) << r.body.substr(0, 2000);
    // No empty tables may be drawn around the missing data.
    EXPECT_FALSE(has(r.body, "<table"));
  }
  // With no problems the link is left out instead of showing a zero.
  EXPECT_FALSE(has(get("/server/fresh", cookie).body, "class=\"problems\""));
  sql("UPDATE servers SET problems = 3 WHERE name = 'fresh'");
  auto r = get("/server/fresh", cookie);
  // The count comes from the server's row and not from a report, so it shows even on a server that
  // has none.
  EXPECT_TRUE(has(r.body, "<a class=\"problems\" href=\"/server/fresh/alerts\">3 problems</a>"));

  auto list = get("/servers", cookie);
  EXPECT_TRUE(has(list.body, "<a href=\"/server/fresh\">fresh</a>"));
  EXPECT_TRUE(has(list.body, "no report yet"));
}

TEST_F(PagesTest, ServerListOfUserWithoutServers) {
  auto r = get("/servers", login(uid_));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(title(r.body), "Vantrel - Servers");
  EXPECT_TRUE(has(r.body, "No server has reported yet"));
  // The two lists are empty independently of each other, so each has its own notice.
  EXPECT_TRUE(has(r.body, "No server is shared with you."));
  EXPECT_FALSE(has(r.body, "<table"));
}

TEST_F(PagesTest, ReplicationPageSortsPublicationsAndSubscriptions) {
  auto m = fixtureReport();
  // at() throws if the fixture report has no publication, instead of reading past the end.
  auto pub = m.Publications.at(0);
  auto sub = m.Subscriptions.at(0);
  m.Publications.clear();
  m.Subscriptions.clear();
  // Stored as pb, pa, pc, an order that is neither sorted nor reversed, so a page that keeps or
  // flips the order is caught.
  for (const char* n : {"pb", "pa", "pc"}) {
    pub.Name = n;
    m.Publications.push_back(pub);
    sub.Name = std::string("s") + n;
    m.Subscriptions.push_back(sub);
  }
  // Index 1 is pa, the second one added. It publishes inserts and deletes but not updates.
  m.Publications[1].Insert = true;
  m.Publications[1].Update = false;
  m.Publications[1].Delete = true;
  report("u@example.com", "db1", m);
  auto r = get("/server/db1/repl", login(uid_));
  ASSERT_EQ(r.status, 200);
  auto a = r.body.find("<td>pa</td>"), b = r.body.find("<td>pb</td>"), c = r.body.find("<td>pc</td>");
  // Must hold before substr is called, which throws for a position past the end.
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Looks at the 200 characters from pa's cell on, so the text is tied to that row.
  EXPECT_TRUE(has(r.body.substr(a, 200), "inserts, deletes"));
  // The cell tags are part of the search text, so "<td>pa</td>" cannot match inside the
  // subscription's "<td>spa</td>".
  auto sa = r.body.find("<td>spa</td>"), sb = r.body.find("<td>spb</td>"), sc = r.body.find("<td>spc</td>");
  ASSERT_NE(sa, std::string::npos);
  EXPECT_LT(sa, sb);
  EXPECT_LT(sb, sc);
}

TEST(PageHelpers, FmtMicros) {
  struct Case {
    int64_t us;
    std::string text;
  } cases[] = {{0, ""},           {-5, ""},          {1, "1µs"},          {250, "250µs"},
               {999, "999µs"},    {1000, "1ms"},     {1500, "1.5ms"},     {1234, "1.234ms"},
               {999999, "999.999ms"}, {1000000, "1s"}, {45000000, "45s"}, {123500000, "2m3.5s"},
               {90000000, "1m30s"}, {3600000000, "1h0m0s"}, {3661000001, "1h1m1.000001s"}};
  for (const auto& c : cases) EXPECT_EQ(vantreld::pages::fmtMicros(c.us), c.text) << c.us;
  // Through the template function, as the pages call it.
  auto f = vantreld::pages::pageTemplateFuncs();
  EXPECT_EQ(f.at("fmtMicros")("1500", nullptr), "1.5ms");
  // Template arguments come as text, and one that is not a number gives an empty string instead of
  // failing the page.
  EXPECT_EQ(f.at("fmtMicros")("x", nullptr), "");
}

TEST(PageHelpers, FmtPubPropagate) {
  struct Case {
    bool ins, upd, del;
    std::string text;
  } cases[] = {{false, false, false, ""},
               {true, false, true, "inserts, deletes"},
               {true, true, true, "inserts, updates, deletes"},
               {false, true, false, "updates"}};
  // auto makes a copy of the function, so it does not depend on the returned map staying alive.
  auto f = vantreld::pages::pageTemplateFuncs().at("fmtPubPropagate");
  for (const auto& c : cases) {
    statora::Publication p;
    p.Insert = c.ins;
    p.Update = c.upd;
    p.Delete = c.del;
    EXPECT_EQ(vantreld::pages::fmtPubPropagate(p), c.text);
    // The same case goes in twice, as a Publication and as template data with lower-case keys,
    // where "." passes the current data item. Both routes must give the same words, in the order
    // inserts, updates, deletes.
    util::TemplateData d;
    d.set("insert", c.ins);
    d.set("update", c.upd);
    d.set("delete", c.del);
    EXPECT_EQ(f(".", &d), c.text);
  }
}

TEST(PageHelpers, OptReportStripEmptiesOnlyTheChosenLists) {
  auto full = fixtureReport();
  // Each list must start with something in it. With a list that was empty from the start, neither
  // "was emptied" nor "was left alone" would prove anything.
  ASSERT_FALSE(full.Backends.empty() || full.Tables.empty() || full.Indexes.empty() || full.Sequences.empty() ||
               full.UserFunctions.empty() || full.Statements.empty() || full.Settings.empty());
  auto m = full;
  // The flags are bits and can be joined with |. The report is changed in place, so full is kept
  // for comparison.
  vantreld::pages::OptReportStrip(m, vantreld::pages::kStripTables | vantreld::pages::kStripStatements | vantreld::pages::kStripSettings);
  EXPECT_TRUE(m.Tables.empty());
  EXPECT_TRUE(m.Statements.empty());
  // Settings is a nullable map and becomes null, while the lists merely become empty.
  EXPECT_TRUE(m.Settings.is_null());
  EXPECT_EQ(m.Backends, full.Backends);
  EXPECT_EQ(m.Indexes, full.Indexes);
  EXPECT_EQ(m.Sequences, full.Sequences);
  EXPECT_EQ(m.UserFunctions, full.UserFunctions);
  EXPECT_EQ(m.Databases, full.Databases);
  // Starts again from the complete report, because m has already lost three of its parts.
  m = full;
  vantreld::pages::OptReportStrip(m, vantreld::pages::kStripAll);
  EXPECT_TRUE(m.Backends.empty() && m.Tables.empty() && m.Indexes.empty() && m.Sequences.empty() &&
              m.UserFunctions.empty() && m.Statements.empty() && m.Settings.is_null());
}

TEST(PageHelpers, Sidebars) {
  auto m = fixtureReport();
  // The last argument is the base path, ending in a slash, and comes before each link: "/p/" and
  // slug S give "/p/quick/S".
  auto q = vantreld::pages::makeQuickSidebar(m, "S", "/p/");
  ASSERT_EQ(q.size(), 10u);
  EXPECT_EQ(q[0].Href, "/p/quick/S");
  EXPECT_EQ(q[8].Text, "Databases");
  // "Databases" is a heading without a link of its own; only its children lead anywhere. They
  // follow the report's order, so the second one is OID 16386.
  EXPECT_EQ(q[8].Href, "");
  ASSERT_EQ(q[8].Children.size(), 2u);
  EXPECT_EQ(q[8].Children[1].Href, "/p/quick/S/db/16386");
  EXPECT_EQ(q[9].Href, "/p/quick/S/settings");
  // A report without databases keeps the heading at the same index, with no children.
  EXPECT_TRUE(vantreld::pages::makeQuickSidebar(statora::Model{}, "S", "/").at(8).Children.empty());
  auto s = vantreld::pages::makeServerSidebar("x", "/");
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s[4].Href, "/server/x/locks");
  EXPECT_EQ(s[11].Text, "Configuration");
  // The maker leaves every entry unmarked, so marking the current page is a separate step.
  for (const auto& e : s) EXPECT_FALSE(e.Active);
}

}  // namespace
