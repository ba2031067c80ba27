// Alert texts: the value formatters, when a new status is news, the breached
// results as texts and links, and the Slack marker safety.
#include "vantreld/alerting/alerting.h"

#include <gtest/gtest.h>

#include "support/logcap.h"

namespace {

using namespace vantreld;
using api::AlertingRuleStatus;
using api::AlertStatus;

// Up to four decimals are kept as they are; with more, the text has one decimal, as 12.34567 gives
// 12.3. Large values are written out without an exponent.
TEST(AlertFormat, Float) {
  struct {
    double in;
    const char* out;
  } rows[] = {{10, "10"},       {0.5, "0.5"},   {12.3456, "12.3456"}, {12.34567, "12.3"},
              {0.123456, "0.1"}, {-2.25, "-2.25"}, {1e21, "1000000000000000000000"}, {0, "0"}};
  for (const auto& r : rows) EXPECT_EQ(fmtFloat(r.in), r.out) << r.in;
}

// Zero has no unit, and values below 1024, negative ones included, are cut to whole bytes. From
// 1024 on there is at most one decimal. The unit is chosen before rounding: 1048575 / 1024 is
// 1023.999, which gives "1024 KiB" and not "1 MiB". TiB is the largest unit.
TEST(AlertFormat, Bytes) {
  struct {
    double in;
    const char* out;
  } rows[] = {{0, "0"},
              {512, "512 bytes"},
              {1023, "1023 bytes"},
              {1023.9, "1023 bytes"},
              {-5000, "-5000 bytes"},
              {1024, "1 KiB"},
              {1536, "1.5 KiB"},
              {1048575, "1024 KiB"},
              {2097152, "2 MiB"},
              {1073741824.0 * 2.34, "2.3 GiB"},
              {1099511627776.0, "1 TiB"},
              {1099511627776.0 * 4096, "4096 TiB"}};
  for (const auto& r : rows) EXPECT_EQ(fmtBytes(r.in), r.out) << r.in;
}

// Seconds are rounded to the nearest whole one, halves away from zero: 0.5 gives 1s, -0.5 gives
// -1s, and 3661.49 becomes 3661, or 1h1m1s. Hours are the largest unit, so a day is 24h0m0s.
TEST(AlertFormat, Time) {
  struct {
    double in;
    const char* out;
  } rows[] = {{45, "45s"},     {90, "1m30s"}, {3600, "1h0m0s"}, {86400, "24h0m0s"}, {0.4, "0s"},
              {0.5, "1s"},     {0, "0s"},     {-90, "-1m30s"},  {-0.5, "-1s"},     {3661.49, "1h1m1s"}};
  for (const auto& r : rows) EXPECT_EQ(fmtTime(r.in), r.out) << r.in;
}

TEST(AlertFormat, TimesAndDurations) {
  EXPECT_EQ(fmtTimeForAlerts(1556712000), "2019-05-01 12:00:00 UTC");
  EXPECT_EQ(fmtRFC3339(1556712000), "2019-05-01T12:00:00Z");
  using std::chrono::nanoseconds;
  EXPECT_EQ(fmtDuration(nanoseconds(1520000)), "1.52ms");
  EXPECT_EQ(fmtDuration(nanoseconds(2100000000)), "2.1s");
  EXPECT_EQ(fmtDuration(nanoseconds(90500000000)), "1m30.5s");
  EXPECT_EQ(fmtDuration(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(fmtDuration(nanoseconds(0)), "0s");
}

// Builds one result of a rule. Status 1 is a breach and 0 is none; without a database the result
// belongs to the server as a whole.
AlertingRuleStatus S(int64_t status, std::string db = "", double value = 0) {
  AlertingRuleStatus s;
  s.Status = status;
  s.Database = std::move(db);
  s.Value = value;
  return s;
}

// Takes one inner list per rule, in the order of the rules, since lists and rules are matched by
// position.
AlertStatus status(int64_t version, std::vector<std::vector<AlertingRuleStatus>> lists) {
  AlertStatus st;
  st.Version = version;
  for (auto& l : lists) st.RuleStatus.emplace_back(std::move(l));
  return st;
}

// News is a difference in version, in the number of lists or results, or in a result's status or
// object. The measured value is left out, or a table that keeps growing would notify on each
// report.
TEST(AlertNews, OnlyObjectsAndStatusesCount) {
  const AlertStatus base = status(1, {{S(1, "a", 5)}, {S(0)}});
  struct {
    const char* what;
    AlertStatus curr;
    bool news;
  } rows[] = {
      {"same", status(1, {{S(1, "a", 5)}, {S(0)}}), false},
      {"value changed", status(1, {{S(1, "a", 99)}, {S(0)}}), false},
      {"breach moved to another database", status(1, {{S(1, "b", 5)}, {S(0)}}), true},
      {"status changed", status(1, {{S(1, "a", 5)}, {S(1)}}), true},
      {"another breach", status(1, {{S(1, "a", 5), S(1, "b", 5)}, {S(0)}}), true},
      {"a rule more", status(1, {{S(1, "a", 5)}, {S(0)}, {S(0)}}), true},
      {"version", status(2, {{S(1, "a", 5)}, {S(0)}}), true},
  };
  for (const auto& r : rows) EXPECT_EQ(shouldNotify(base, r.curr), r.news) << r.what;
  // A status read for the first time is always news, even when all is well.
  EXPECT_TRUE(shouldNotify(AlertStatus{}, status(1, {{S(0)}})));
  // Three results have status 1; 0 and -1 are not counted.
  EXPECT_EQ(api::breachCount(status(1, {{S(1), S(1)}, {S(0)}, {S(1), S(-1)}})), 3);
}

// Value2 is for rules with two limits, such as type 11, which has a time in Value1 and a count in
// Value2.
api::AlertingRule rule(int64_t type, double v1, int64_t unit1 = 0, bool warn = false, double v2 = 0) {
  api::AlertingRule r;
  r.RuleType = type;
  r.Value1 = v1;
  r.Unit1 = unit1;
  r.Warn = warn;
  r.Value2 = v2;
  return r;
}

// Counts are cut to whole numbers (10.7 gives 10, 4.9 gives 4), while sizes, times and percentages
// go through the decimal format. An unknown type yields an empty text, not an error.
TEST(AlertTexts, RuleDescriptions) {
  struct {
    api::AlertingRule r;
    const char* text;
  } rows[] = {
      {rule(1, 10.7), "WAL: number of files is greater than 10"},
      {rule(5, 1.5, 4), "Replication: Primary: flush lag bytes is greater than 1.5 GiB"},
      {rule(8, 2, 102), "Replication: Standby: replay lag is greater than 2 minutes"},
      {rule(11, 30, 101, false, 4.9),
       "Number of backends with transaction open for more than 30 seconds is greater than 4"},
      {rule(102, 80), "Number of backends is greater than 80% of maximum allowed"},
      {rule(201, 1, 104), "Time since last auto vacuum is greater than 1 days"},
      {rule(207, 10, 3), "Table size is greater than 10 MiB"},
      {rule(302, 12.34567), "Free disk space is less than 12.3%"},
      {rule(402, 0.25, 101), "Average time taken by query is greater than 0.25 seconds"},
      {rule(999, 1), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ruleText(r.r), r.text) << r.r.RuleType;
}

TEST(AlertTexts, ObjectsLinksAndValues) {
  statora::Model m;
  m.Metadata.At = 1556712000;
  api::AlertSettings s;
  // The position here is the RuleIndex expected below. The rules at 1 and 4 have Warn set, so
  // their breaches belong to the warnings.
  s.Rules = {rule(201, 1, 104), rule(401, 1, 101, true), rule(301, 1, 4), rule(1, 5), rule(105, 1, 3, true)};
  AlertingRuleStatus table = S(1, "shop", 200000);
  table.Table = "public.orders";
  table.Units = "seconds";
  const std::string query = "SELECT * FROM orders WHERE id = $1 AND status = ''";  // 50 bytes
  ASSERT_EQ(query.size(), 50u);
  AlertingRuleStatus q = S(1, "", 2.5);
  q.Query = query;
  q.Units = "seconds";
  AlertingRuleStatus ts = S(1, "", 75.5);
  ts.Tablespace = "pg_default";
  ts.Units = "%";
  // With no object and no units, the item takes the server's name and links to its page, and the
  // value is cut to 12.
  AlertingRuleStatus wal = S(1, "", 12.9);
  AlertingRuleStatus db = S(1, "a b/c", 3 * 1048576.0);
  db.Units = "bytes";
  // Units that have no format of their own give two decimals. The double nearest 1.005 lies just
  // below it, so the text is 1.00.
  AlertingRuleStatus odd = S(1, "", 1.005);
  odd.Units = "ratio";
  // Five lists for five rules. The S(0) beside the table is no breach and must not appear in the
  // total of 6.
  const AlertStatus st = status(1, {{table, S(0)}, {q}, {ts}, {wal, odd}, {db}});

  auto h = makeHuman("https://v.example/app/", "pg 1/x", m, s, st);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Server, "pg 1/x");
  EXPECT_EQ(h->At, "2019-05-01 12:00:00 UTC");
  EXPECT_EQ(h->Total, 6);
  // The server name is percent-encoded, so its slash cannot split the path.
  const std::string base = "https://v.example/app/server/pg%201%2Fx/";
  EXPECT_EQ(h->ServerLink, base);
  // These are ASSERTs because the rows below bind references to these elements.
  ASSERT_EQ(h->Criticals.size(), 4u);
  ASSERT_EQ(h->Warnings.size(), 2u);

  // Items follow rule order within each group, and RuleIndex still points into the full rule list.
  // 200000 s reads 55h33m20s, and 2.5 s rounds to 3s. A query is named by its first 20 bytes,
  // keeps its whole text in FullQuery and links to the alerts page.
  struct {
    const humanInfoItem& it;
    std::string name, link, current, full;
    size_t rule;
  } rows[] = {
      {h->Criticals[0], "shop.public.orders", base + "db/shop/public.orders", "55h33m20s", "", 0},
      {h->Criticals[1], "pg_default", base + "tblspc", "75.5%", "", 2},
      {h->Criticals[2], "pg 1/x", base, "12", "", 3},
      {h->Criticals[3], "pg 1/x", base, "1.00", "", 3},
      {h->Warnings[0], query.substr(0, 20), base + "alerts", "3s", query, 1},
      {h->Warnings[1], "a b/c", base + "db/a%20b%2Fc", "3 MiB", "", 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.it.ObjectName, r.name);
    EXPECT_EQ(r.it.ObjectLink, r.link) << r.name;
    EXPECT_EQ(r.it.Current, r.current) << r.name;
    EXPECT_EQ(r.it.FullQuery, r.full) << r.name;
    EXPECT_EQ(r.it.RuleIndex, r.rule) << r.name;
  }
  EXPECT_EQ(h->Criticals[0].Text, "Time since last auto vacuum is greater than 1 days");

  // A query whose 20th byte falls inside a character is cut before it.
  AlertingRuleStatus wide = q;
  // The two-byte character takes bytes 20 and 21. A cut at 20 would leave half of it and invalid
  // UTF-8, so the name ends after 19.
  wide.Query = std::string(19, 'x') + "\xC3\xA9" + "yyy";
  auto h2 = makeHuman("https://v/", "s", m, api::AlertSettings{1, {rule(401, 1, 101)}}, status(1, {{wide}}));
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(h2->Criticals.at(0).ObjectName, std::string(19, 'x'));
}

// With two rules and one list, results could be described by the wrong rule, so makeHuman()
// returns nothing and logs the two lengths.
TEST(AlertTexts, RulesAndListsMustAgree) {
  testsupport::LogCapture log;
  api::AlertSettings s;
  s.Rules = {rule(1, 1), rule(2, 1)};
  EXPECT_FALSE(makeHuman("https://v/", "s", statora::Model{}, s, status(1, {{S(1)}})).has_value());
  EXPECT_EQ(log.with("internal error: expected len rules 2 = len status 1").size(), 1u) << log.text();
}

// Templates write @L and @R for the angle brackets. slackSafe() puts a zero-width space after the
// @ of such a pair in data, so slackBrackets() no longer matches it and the text looks the same to
// a reader.
TEST(AlertSlack, DataCannotMakeMarkers) {
  // Only the template's own markers become brackets.
  EXPECT_EQ(slackBrackets("@Lhttps://x|" + slackSafe("@L!channel@R") + "@R"),
            "<https://x|@\xE2\x80\x8BL!channel@\xE2\x80\x8BR>");
  // An @ that is not followed by L or R is left alone, also at the end of the text.
  EXPECT_EQ(slackSafe("a@b @ R@"), "a@b @ R@");
  // In a link the extra character would change the address, so the @ is percent-encoded instead.
  EXPECT_EQ(slackSafeLink("https://v/server/x/db/a@Lb"), "https://v/server/x/db/a%40Lb");
}

}  // namespace
