// Designated initialisers leave the other fields zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "api/restv1.h"
#include "api/webv1.h"

namespace {

template <typename T>
std::string Check(const T& r) {
  auto e = r.IsValid();
  return !e.ok() ? e.message() : "";
}

// Unix seconds of local midnight, 1 January of the year, plus secs.
int64_t YearStart(int year, int64_t secs = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) + secs;
}

int ThisYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

class Validate : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

const std::string kKey = "abcdefghijklmnopqrstu1";   // 22
const std::string kSlug = "ABCDEFGHIJKLMNOPQRSTU9";  // 22

api::ReqReport Report(std::string key, std::string server, std::string version, int64_t at) {
  api::ReqReport r;
  r.APIKey = std::move(key);
  r.Server = std::move(server);
  r.Data.Metadata.Version = std::move(version);
  r.Data.Metadata.At = at;
  return r;
}

TEST_F(Validate, ReqReport) {
  const int64_t ok = YearStart(2020, 3600);
  struct Case {
    api::ReqReport r;
    std::string want;
  } cases[] = {
      {Report(kKey, "db-1.prod_x", "1.5", ok), ""},
      {Report(kKey, "db", "1.0", ok), ""},
      {Report(kKey.substr(1), "db", "1.5", ok), "invalid api key format"},
      {Report(kKey + "x", "db", "1.5", ok), "invalid api key format"},
      {Report("abcdefghijklmnopqrst-1", "db", "1.5", ok), "invalid api key format"},
      {Report(kKey, std::string(65, 'a'), "1.5", ok), "invalid server name format"},
      {Report(kKey, std::string(64, 'a'), "1.5", ok), ""},
      {Report(kKey, "my db", "1.5", ok), "invalid server name format"},
      {Report(kKey, "", "1.5", ok), "invalid server name format"},
      {Report(kKey, "db\n", "1.5", ok), "invalid server name format"},
      {Report(kKey, "db", "1.6", ok), "unsupported version '1.6'"},
      {Report(kKey, "db", "1.0.0", YearStart(2010)), "unsupported version '1.0.0'"},
      {Report(kKey, "db", "1.5", YearStart(2018)), ""},
      {Report(kKey, "db", "1.5", YearStart(2018, -60)), "bad metadata.at timestamp: year=2017"},
      {Report(kKey, "db", "1.5", YearStart(2021)), ""},
      {Report(kKey, "db", "1.5", YearStart(ThisYear(), 86400)), ""},
      {Report(kKey, "db", "1.5", YearStart(ThisYear() + 1, 86400)), ""},
      {Report(kKey, "db", "1.5", YearStart(ThisYear() + 2)),
       "bad metadata.at timestamp: year=" + std::to_string(ThisYear() + 2)},
      {api::ReqReport{}, "invalid api key format"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.r), c.want) << c.r.APIKey << " " << c.r.Server;
}

TEST_F(Validate, ReportYearFollowsLocalTimeZone) {
  // 2017-12-31 23:30 UTC is already 2018 in Berlin.
  auto r = Report(kKey, "db", "1.5", 1514763000);
  EXPECT_EQ(Check(r), "");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Check(r), "bad metadata.at timestamp: year=2017");
}

TEST_F(Validate, ReqQuick) {
  auto quick = [](std::string version, int64_t at) {
    api::ReqQuick q;
    q.Data.Metadata.Version = std::move(version);
    q.Data.Metadata.At = at;
    return q;
  };
  EXPECT_EQ(Check(quick("1.3", YearStart(2022, 5))), "");
  EXPECT_EQ(Check(quick("1.3", YearStart(ThisYear()))), "");
  EXPECT_EQ(Check(quick("2.0", YearStart(2022))), "unsupported version '2.0'");
  EXPECT_EQ(Check(quick("1.5", YearStart(2018, -60))), "bad metadata.at timestamp: year=2017");
  EXPECT_EQ(Check(quick("1.5", YearStart(ThisYear() + 2))),
            "bad metadata.at timestamp: year=" + std::to_string(ThisYear() + 2));
  EXPECT_EQ(Check(api::ReqQuick{}), "unsupported version ''");
}

TEST_F(Validate, SimpleWebRequests) {
  EXPECT_EQ(Check(api::WReqAddAlertingRule{"db1", {.RuleType = 1, .Value1 = 10}}), "");
  EXPECT_EQ(Check(api::WReqAddAlertingRule{kSlug, {.RuleType = 1, .Value1 = 10}}), "");
  EXPECT_EQ(Check(api::WReqAddAlertingRule{"a b", {.RuleType = 1}}), "invalid server slug 'a b'");
  EXPECT_EQ(Check(api::WReqAddAlertingRule{"db1", {.RuleType = 4}}), "invalid rule");

  EXPECT_EQ(Check(api::WReqDeleteAlertingRule{"db1", 0}), "");
  EXPECT_EQ(Check(api::WReqDeleteAlertingRule{"db1", -1}), "invalid index -1");
  EXPECT_EQ(Check(api::WReqDeleteAlertingRule{"", 0}), "invalid server");

  EXPECT_EQ(Check(api::WReqDeleteQuick{kSlug, "01234"}), "");
  EXPECT_EQ(Check(api::WReqDeleteQuick{kSlug + "A", "01234"}), "invalid slug");
  EXPECT_EQ(Check(api::WReqDeleteQuick{kSlug, "0123"}), "invalid code");
  EXPECT_EQ(Check(api::WReqDeleteQuick{kSlug, "0123a"}), "invalid code");

  EXPECT_EQ(Check(api::WReqDeleteServer{"db.1"}), "");
  EXPECT_EQ(Check(api::WReqDeleteServer{"db/1"}), "invalid server");

  EXPECT_EQ(Check(api::WReqDeleteUser{"", "x"}), "");
  EXPECT_EQ(Check(api::WReqDeleteUser{"leaving", ""}), "invalid password (empty)");

  EXPECT_EQ(Check(api::WReqGetSharingInfo{"db1"}), "");
  EXPECT_EQ(Check(api::WReqGetSharingInfo{"db 1"}), "invalid server");

  EXPECT_EQ(Check(api::WReqResendInvite{kSlug}), "");
  EXPECT_EQ(Check(api::WReqResendInvite{"short"}), "invalid slug 'short'");
  EXPECT_EQ(Check(api::WReqUnshareServer{kSlug}), "");
  EXPECT_EQ(Check(api::WReqUnshareServer{"bad-slug-bad-slug-bad-"}), "invalid slug 'bad-slug-bad-slug-bad-'");

  EXPECT_EQ(Check(api::WReqShareServer{"db1", "Jo Doe <jo@example.com>"}), "");
  EXPECT_EQ(Check(api::WReqShareServer{"db1", "jo@example.com"}), "");
  EXPECT_EQ(Check(api::WReqShareServer{"db 1", "jo@example.com"}), "invalid server 'db 1'");
  EXPECT_EQ(Check(api::WReqShareServer{"db1", "not an address"}).rfind("invalid email 'not an address': ", 0), 0u);

  EXPECT_EQ(Check(api::WReqUpdatePassword{"", "Abcdefg1"}), "");
  EXPECT_EQ(Check(api::WReqUpdatePassword{"Abcdefg1", "abcdefg1"}), "invalid password format for new password");
}

TEST_F(Validate, QueryTS) {
  const int64_t from = YearStart(2019), to = YearStart(2019, 86400);
  auto q = [&](size_t n, api::OneSeries s, int64_t f, int64_t t) {
    api::WReqQueryTS r;
    for (size_t i = 0; i < n; ++i) r.Series.push_back(s);
    r.From = f;
    r.To = t;
    return r;
  };
  api::OneSeries good{"db1", "shop", 5};
  struct Case {
    api::WReqQueryTS r;
    std::string want;
  } cases[] = {
      {q(1, good, from, to), ""},
      {q(10, good, from, from), ""},
      {q(0, good, from, to), "invalid series count 0"},
      {q(11, good, from, to), "invalid series count 11"},
      {q(1, {"db 1", "", 5}, from, to), "invalid server"},
      {q(1, {"db1", std::string(128, 'q'), 5}, from, to), ""},
      {q(1, {"db1", std::string(129, 'q'), 5}, from, to), "invalid qualifier"},
      {q(1, {"db1", "", 0}, from, to), "invalid metric 0"},
      {q(1, {"db1", "", 100}, from, to), ""},
      {q(1, {"db1", "", 101}, from, to), "invalid metric 101"},
      {q(1, good, to, from), "invalid range: from is greater than to"},
      {q(1, good, YearStart(2017), to), "invalid range: from year=2017, to year=2019"},
      {q(1, good, from, YearStart(ThisYear() + 2)),
       "invalid range: from year=2019, to year=" + std::to_string(ThisYear() + 2)},
      {q(1, good, YearStart(ThisYear()), YearStart(ThisYear(), 3600)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.r), c.want);
}

TEST_F(Validate, TimeRangeStmtsAndTopK) {
  const int64_t from = YearStart(2020), to = YearStart(2020, 60);
  struct TR {
    api::WReqTimeRangeStmts r;
    std::string want;
  } trs[] = {
      {{"db1", "shop", from, to}, ""},
      {{kSlug, std::string(128, 'd'), from, to}, ""},
      {{"db 1", "shop", from, to}, "invalid server slug 'db 1'"},
      {{"db1", "", from, to}, "invalid db ''"},
      {{"db1", std::string(129, 'd'), from, to}, "invalid db '" + std::string(129, 'd') + "'"},
      {{"db1", "shop", to, from}, "invalid range: from is greater than to"},
      {{"db1", "shop", 0, to}, "invalid range: from year=1970, to year=2020"},
  };
  for (const auto& c : trs) EXPECT_EQ(Check(c.r), c.want);

  struct TK {
    api::WReqTopK r;
    std::string want;
  } tks[] = {
      {{"db1", 101, "shop", "(any)", 0, 0, 0, ""}, ""},
      {{"db1", 201, "shop", "public", 1, -5, 1, "tmp"}, ""},
      {{"", 101, "shop", "public", 0, 0, 0, ""}, "invalid server slug ''"},
      {{"db1", 103, "shop", "public", 0, 0, 0, ""}, "invalid what: 103"},
      {{"db1", 102, "", "public", 0, 0, 0, ""}, "invalid db ''"},
      {{"db1", 102, "shop", "", 0, 0, 0, ""}, "invalid schema ''"},
      {{"db1", 102, "shop", "public", 2, 0, 0, ""}, "invalid order: 2"},
      {{"db1", 102, "shop", "public", 0, 0, -1, ""}, "invalid predop: -1"},
  };
  for (const auto& c : tks) EXPECT_EQ(Check(c.r), c.want);
}

TEST_F(Validate, UpdateCAAlertingRules) {
  api::WReqUpdateCAAlertingRules r{"db1", {}};
  EXPECT_EQ(Check(r), "");
  r.Rules.push_back({.RuleType = 1001});
  r.Rules.push_back({.RuleType = 1009, .Value1 = 1, .Unit1 = 0});
  EXPECT_EQ(Check(r),
            "invalid rule #1: {RuleType:1009 Filter:<nil> Value1:1 Unit1:0 Value2:0 Unit2:0 Warn:false}");
  r.Rules[1].Unit1 = 3;
  EXPECT_EQ(Check(r), "");
  r.Server = "x y";
  EXPECT_EQ(Check(r), "invalid server slug 'x y'");
}

TEST_F(Validate, UpdateNotificationSettings) {
  const std::string victorops = "https://alert.victorops.com/integrations/generic/20131114/alert/";
  ASSERT_EQ(victorops.size(), 64u);
  auto s = [](api::WReqUpdateNotificationSettings r) { return r; };
  api::List<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("u" + std::to_string(i) + "@example.com");
  auto eleven = ten;
  eleven.push_back("x@example.com");
  struct Case {
    api::WReqUpdateNotificationSettings r;
    std::string want;
  } cases[] = {
      {s({.Server = "db1"}), ""},
      {s({.Server = "db1", .Emails = ten, .Slack = "https://hooks.slack.example/T0/B0/x",
          .PagerDuty = std::string(48, 'k'), .VictorOps = victorops + "routing-key",
          .XMatters = "http://acme.example/api/integration/1/functions/x/triggers"}),
       ""},
      {s({.Server = "?"}), "invalid server slug '?'"},
      {s({.Server = "db1", .Emails = eleven}), "invalid emails count 11 > 10"},
      {s({.Server = "db1", .Emails = {"a@example.com", "broken"}}), "invalid email 'broken'"},
      {s({.Server = "db1", .Slack = "ftp://hooks.example/x"}), "invalid slack url scheme 'ftp'"},
      {s({.Server = "db1", .Slack = "HTTPS://hooks.example/x"}), ""},
      {s({.Server = "db1", .Slack = "https://host:port/x"}),
       "invalid slack url '********': invalid port \":port\" after host"},
      {s({.Server = "db1", .Slack = "hooks.example/x"}), "invalid slack url scheme ''"},
      {s({.Server = "db1", .PagerDuty = std::string(49, 'k')}), "invalid pagerduty key length 49 > 48"},
      {s({.Server = "db1", .VictorOps = "http://alert.victorops.com/integrations/generic/20131114/alert/k"}),
       "invalid victorops url '********', must begin with '" + victorops + "'"},
      {s({.Server = "db1", .VictorOps = victorops + "s3cret%zz"}),
       "invalid victorops url '********': invalid URL escape \"%zz\""},
      {s({.Server = "db1", .XMatters = "mailto:x@example.com"}), "invalid xmatters url scheme 'mailto'"},
      {s({.Server = "db1", .XMatters = "http://a b/"}),
       "invalid xmatters url '********': invalid character \" \" in host name"},
      {s({.Server = "db1", .Slack = "https://hooks.example/s3cret\"x%zz#y"}),
       "invalid slack url '********': invalid URL escape \"%zz\""},
      {s({.Server = "db1", .XMatters = "https://user:s3cret%zz@host/"}),
       "invalid xmatters url '********': net/url: invalid userinfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.r), c.want);
}

TEST(AlertingRule, IsValid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using F = api::Filter;
  struct Case {
    api::AlertingRule r;
    bool want;
  } cases[] = {
      {{.RuleType = 1, .Value1 = 5}, true},
      {{.RuleType = 1, .Value1 = 5, .Unit1 = 1}, false},
      {{.RuleType = 4, .Value1 = 5, .Unit1 = 0}, false},
      {{.RuleType = 4, .Value1 = 5, .Unit1 = 5}, true},
      {{.RuleType = 4, .Value1 = 5, .Unit1 = 6}, false},
      {{.RuleType = 8, .Value1 = 5, .Unit1 = 101}, true},
      {{.RuleType = 8, .Value1 = 5, .Unit1 = 105}, false},
      {{.RuleType = 1, .Filter = F{1, 1, "x"}, .Value1 = 5}, false},
      {{.RuleType = 1, .Filter = F{0, 9, ""}, .Value1 = 5}, true},
      {{.RuleType = 101, .Filter = F{1, 3, "app"}, .Value1 = 5}, true},
      {{.RuleType = 101, .Filter = F{2, 0, "shop"}, .Value1 = 5}, false},
      {{.RuleType = 101, .Filter = F{1, 6, "app"}, .Value1 = 5}, false},
      {{.RuleType = 101, .Filter = F{1, 1, ""}, .Value1 = 5}, false},
      {{.RuleType = 201, .Filter = F{2, 0, "shop"}, .Value1 = 7, .Unit1 = 104}, true},
      {{.RuleType = 201, .Filter = F{2, 0, ""}, .Value1 = 7, .Unit1 = 104}, false},
      {{.RuleType = 201, .Filter = F{3, 0, "x"}, .Value1 = 7, .Unit1 = 104}, false},
      {{.RuleType = 205, .Value1 = 7, .Unit1 = 3}, true},
      {{.RuleType = 206, .Value1 = 7}, true},
      {{.RuleType = 301, .Filter = F{1, 5, "fast"}, .Value1 = 1, .Unit1 = 4}, true},
      {{.RuleType = 303, .Value1 = 90}, true},
      {{.RuleType = 401, .Filter = F{1, 1, "SELECT"}, .Value1 = 1, .Unit1 = 101}, true},
      {{.RuleType = 401, .Filter = F{1, 2, "SELECT"}, .Value1 = 1, .Unit1 = 101}, false},
      {{.RuleType = 402, .Value1 = 1, .Unit1 = 102}, true},
      {{.RuleType = 11, .Value1 = 1, .Unit1 = 101, .Value2 = 3}, true},
      {{.RuleType = 11, .Value1 = 1, .Unit1 = 101, .Value2 = -1}, false},
      {{.RuleType = 11, .Value1 = 1, .Unit1 = 101, .Value2 = 3, .Unit2 = 1}, false},
      {{.RuleType = 11, .Value1 = 1, .Unit1 = 101, .Value2 = nan}, false},
      {{.RuleType = 12, .Value1 = 1, .Value2 = -1, .Unit2 = 4}, true},
      {{.RuleType = 1008, .Value1 = 0}, true},
      {{.RuleType = 1011, .Value1 = 10, .Unit1 = 2}, true},
      {{.RuleType = 1012, .Value1 = 10}, false},
      {{.RuleType = 14, .Value1 = 10}, false},
      {{.RuleType = 0}, false},
      {{.RuleType = 1, .Value1 = -0.5}, false},
      {{.RuleType = 1, .Value1 = nan}, false},
      {{.RuleType = 4, .Value1 = inf, .Unit1 = 1}, false},
      {{.RuleType = 201, .Value1 = -inf, .Unit1 = 101}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.r.IsValid(), c.want) << "type " << c.r.RuleType << " unit " << c.r.Unit1;
}

TEST(CheckPass, Rules) {
  struct Case {
    std::string pass;
    bool want;
  } cases[] = {
      {"Abcdefg1", true},
      {"abcdefg1", false},
      {"A1234567", false},
      {"Abcdefgh", false},
      {"Abcdef1", false},
      {"Aa1" + std::string(53, 'x'), true},
      {"Aa1" + std::string(54, 'x'), false},
      {"Ab\xc3\xa9" "def1", true},  // seven characters, eight bytes
      {"\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::checkPass(c.pass), c.want) << c.pass;
}

TEST(SortAndLimit, StableBothWays) {
  auto entries = [] {
    api::WRespTopK r;
    r.Entries = {{"a", "", "", 3}, {"b", "", "", 1}, {"c", "", "", 3}, {"d", "", "", 2}};
    return r;
  };
  auto names = [](const api::WRespTopK& r) {
    std::string s;
    for (const auto& e : r.Entries) s += e.Name;
    return s;
  };
  struct Case {
    int64_t order, limit;
    std::string want;
  } cases[] = {
      {0, 0, "acdb"}, {1, 0, "bdac"}, {0, 4, "acdb"}, {0, 9, "acdb"}, {0, 2, "ac"}, {1, 3, "bda"}, {7, -1, "bdac"},
  };
  for (const auto& c : cases) {
    auto r = entries();
    r.SortAndLimit(c.order, c.limit);
    EXPECT_EQ(names(r), c.want) << c.order << " " << c.limit;
  }
}

}  // namespace
