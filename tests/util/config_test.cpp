#include "util/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "util/url.h"

using util::Config;
using util::DecodeConfig;

namespace {

Config decodeOK(std::string_view text, Config base = {}) {
  auto e = DecodeConfig(text, base, "test.cfg");
  EXPECT_TRUE(e.ok()) << e.message();
  return base;
}

// A record with every field set, to show what a load leaves alone.
Config filled() {
  Config c;
  c.Listen = "127.0.0.1:1";
  c.DSN = "host=/tmp dbname=old";
  c.Debug = true;
  c.SMTP = {"127.0.0.1:25", "old@localhost", "olduser", "oldpass"};
  c.InfluxDB = {"127.0.0.1:8089", "iu", "ip", "idb", true};
  c.CronJob["old"] = {"@daily", {"vacuum"}};
  c.MailChimp = {"oldkey", "oldlist"};
  c.ExtURL = "http://127.0.0.1:1/x/";
  c.AccessLog = true;
  c.Origin = "http://127.0.0.1:1";
  c.SupportChat = true;
  c.MondayMailTestTo = "test@localhost";
  c.ReportTransactions = 3;
  return c;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-config.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, std::string_view text) const {
    auto p = (path_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

TEST(Config, ListenAndDSNOnlyLeaveTheRestEmpty) {
  Config c = decodeOK("Listen = \":8080\"\nDSN = \"dbname=vantrel\"\n");
  Config want;
  want.Listen = ":8080";
  want.DSN = "dbname=vantrel";
  EXPECT_EQ(c, want);
  EXPECT_TRUE(c.InfluxDB.Addr.empty());     // metrics off
  EXPECT_TRUE(c.MailChimp.APIKey.empty());  // mailing list off
  EXPECT_TRUE(c.ExtURL.empty());            // built-in default applies
  EXPECT_TRUE(c.CronJob.empty());
  EXPECT_FALSE(c.SupportChat);
  EXPECT_EQ(c.MondayMailTestTo, "");
  EXPECT_EQ(c.ReportTransactions, 8);
  EXPECT_TRUE(std::string_view(util::kDefaultExtURLFull).ends_with("/"));
}

TEST(Config, EveryKeyDecodes) {
  Config c = decodeOK(R"(
Listen = "127.0.0.1:8080"
DSN = "host=127.0.0.1 dbname=v"
Debug = true
ExtURL = "https://127.0.0.1/pg"
AccessLog = true
Origin = "https://127.0.0.1"
SupportChat = true
MondayMailTestTo = "ops@localhost"
ReportTransactions = 12
[SMTP]
Server = "127.0.0.1:25"
From = "noreply@localhost"
Username = "u"
Password = "p"
[InfluxDB]
Addr = "http://127.0.0.1:8086"
Username = "iu"
Password = "ip"
Database = "metrics"
Debug = true
[MailChimp]
APIKey = "k-us1"
ListID = "l1"
[CronJob.nightly]
Spec = "0 0 3 * * *"
Commands = ["vacuum", "sessions.prune 30"]
)");
  Config want;
  want.Listen = "127.0.0.1:8080";
  want.DSN = "host=127.0.0.1 dbname=v";
  want.Debug = true;
  want.ExtURL = "https://127.0.0.1/pg";
  want.AccessLog = true;
  want.Origin = "https://127.0.0.1";
  want.SupportChat = true;
  want.MondayMailTestTo = "ops@localhost";
  want.ReportTransactions = 12;
  want.SMTP = {"127.0.0.1:25", "noreply@localhost", "u", "p"};
  want.InfluxDB = {"http://127.0.0.1:8086", "iu", "ip", "metrics", true};
  want.MailChimp = {"k-us1", "l1"};
  want.CronJob["nightly"] = {"0 0 3 * * *", {"vacuum", "sessions.prune 30"}};
  EXPECT_EQ(c, want);
}

TEST(Config, KeysMatchWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"lower", "listen = \"a\"", [](const Config& c) { EXPECT_EQ(c.Listen, "a"); }},
      {"upper", "LISTEN = \"b\"", [](const Config& c) { EXPECT_EQ(c.Listen, "b"); }},
      {"mixed bool", "supportchat = true\nACCESSLOG = true",
       [](const Config& c) {
         EXPECT_TRUE(c.SupportChat);
         EXPECT_TRUE(c.AccessLog);
       }},
      {"lower table and keys", "[smtp]\nserver = \"127.0.0.1:25\"\nfrom = \"x@localhost\"",
       [](const Config& c) {
         EXPECT_EQ(c.SMTP.Server, "127.0.0.1:25");
         EXPECT_EQ(c.SMTP.From, "x@localhost");
       }},
      {"influx", "[influxdb]\naddr = \"127.0.0.1:1\"\ndebug = true",
       [](const Config& c) {
         EXPECT_EQ(c.InfluxDB.Addr, "127.0.0.1:1");
         EXPECT_TRUE(c.InfluxDB.Debug);
       }},
      {"mailchimp", "[MAILCHIMP]\napikey = \"k\"\nlistid = \"l\"",
       [](const Config& c) {
         EXPECT_EQ(c.MailChimp.APIKey, "k");
         EXPECT_EQ(c.MailChimp.ListID, "l");
       }},
      {"jobs keep the name's case", "[cronjob.Nightly]\nspec = \"@daily\"\ncommands = [\"vacuum\"]",
       [](const Config& c) {
         ASSERT_EQ(c.CronJob.count("Nightly"), 1u);
         EXPECT_EQ(c.CronJob.at("Nightly").Spec, "@daily");
         EXPECT_EQ(c.CronJob.at("Nightly").Commands, std::vector<std::string>{"vacuum"});
       }},
      {"exact key wins over its twins", "LISTEN = \"upper\"\nListen = \"exact\"\nlisten = \"lower\"",
       [](const Config& c) { EXPECT_EQ(c.Listen, "exact"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check(decodeOK(tc.text));
  }
}

TEST(Config, UnknownKeysAreIgnored) {
  Config c = decodeOK(R"(
Listen = "x"
Colour = 3
[SMTP]
Server = "s"
Port = 25
[Unknown]
a = [1, 2]
[CronJob.j]
Spec = "@daily"
Retries = 3
)");
  EXPECT_EQ(c.Listen, "x");
  EXPECT_EQ(c.SMTP.Server, "s");
  EXPECT_EQ(c.CronJob.at("j").Spec, "@daily");
}

TEST(Config, WrongTypeFailsTheWholeLoad) {
  struct Case {
    const char* text;
    const char* key;  // named in the error
  };
  const Case cases[] = {
      {"Listen = \"new\"\nDebug = 1", "Debug"},
      {"Listen = 8080", "Listen"},
      {"DSN = [\"a\"]", "DSN"},
      {"SupportChat = \"yes\"", "SupportChat"},
      {"MondayMailTestTo = true", "MondayMailTestTo"},
      {"ReportTransactions = \"8\"", "ReportTransactions"},
      {"ReportTransactions = 8.0", "ReportTransactions"},
      {"ReportTransactions = 0", "ReportTransactions"},
      {"ReportTransactions = -4", "ReportTransactions"},
      {"SMTP = \"127.0.0.1:25\"", "SMTP"},
      {"[SMTP]\nServer = \"new\"\nPassword = 1234", "SMTP.Password"},
      {"[InfluxDB]\nDebug = \"true\"", "InfluxDB.Debug"},
      {"[MailChimp]\nAPIKey = 1.5", "MailChimp.APIKey"},
      {"CronJob = 1", "CronJob"},
      {"[CronJob]\nnightly = \"@daily\"", "CronJob.nightly"},
      {"[CronJob.j]\nCommands = \"vacuum\"", "CronJob.j.Commands"},
      {"[CronJob.j]\nCommands = [\"vacuum\", 2]", "CronJob.j.Commands[1]"},
      {"[CronJob.j]\nSpec = 2024-01-01", "CronJob.j.Spec"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Config c = filled();
    auto e = DecodeConfig(tc.text, c, "test.cfg");
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(std::string(tc.key) + ": expected"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("test.cfg:"), std::string::npos) << e.message();
    EXPECT_EQ(c, filled());  // nothing changed, not even the keys before the bad one
  }
}

TEST(Config, SyntaxErrorFailsWithPosition) {
  Config c = filled();
  auto e = DecodeConfig("Listen = \"a\"\nDSN = \"unterminated\n", c, "vantrel.cfg");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("vantrel.cfg:2:", 0), 0u) << e.message();
  EXPECT_EQ(c, filled());
}

TEST(Config, TwoJobTablesGiveTwoJobs) {
  Config c = decodeOK(R"(
[CronJob.nightly]
Spec = "0 0 3 * * *"
Commands = ["vacuum", "analyze"]
[CronJob.weekly]
Spec = "@weekly"
Commands = ["mondaymails 7 0"]
)");
  ASSERT_EQ(c.CronJob.size(), 2u);
  EXPECT_EQ(c.CronJob.at("nightly").Commands, (std::vector<std::string>{"vacuum", "analyze"}));
  EXPECT_EQ(c.CronJob.at("weekly").Spec, "@weekly");
}

TEST(Config, SecondLoadChangesOnlyKeysPresent) {
  Config c = decodeOK(R"(
Debug = false
[SMTP]
Server = "127.0.0.1:2525"
[CronJob.old]
Spec = "@hourly"
[CronJob.new]
Spec = "@weekly"
Commands = ["analyze"]
)", filled());
  Config want = filled();
  want.Debug = false;
  want.SMTP.Server = "127.0.0.1:2525";  // From, Username, Password stay
  want.CronJob["old"].Spec = "@hourly";  // its Commands stay
  want.CronJob["new"] = {"@weekly", {"analyze"}};
  EXPECT_EQ(c, want);
}

TEST(Config, FileLoading) {
  TempDir dir;
  auto good = dir.write("good.cfg", "Listen = \"127.0.0.1:9\"\n[SMTP]\nFrom = \"f@localhost\"\n");
  auto bad = dir.write("bad.cfg", "Listen = \"127.0.0.1:9\"\nDebug = 1\n");

  // Over a live record, in place.
  Config live = filled();
  ASSERT_TRUE(util::LoadConfigInto(good, live).ok());
  EXPECT_EQ(live.Listen, "127.0.0.1:9");
  EXPECT_EQ(live.SMTP.From, "f@localhost");
  EXPECT_EQ(live.SMTP.Password, "oldpass");

  // A failing load leaves the record alone.
  Config before = live;
  auto e = util::LoadConfigInto(bad, live);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find(bad), std::string::npos) << e.message();
  EXPECT_EQ(live, before);

  // Into a copy: the base is never touched.
  Config base = filled();
  auto r = util::LoadConfigFile(good, base);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Listen, "127.0.0.1:9");
  EXPECT_EQ(r->DSN, base.DSN);
  EXPECT_EQ(base, filled());
  auto fresh = util::LoadConfigFile(good);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->DSN, "");

  for (const auto& p : {(dir.path() / "missing.cfg").string(), dir.path().string()}) {
    SCOPED_TRACE(p);
    auto m = util::LoadConfigFile(p, base);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message().find(p), std::string::npos) << m.error().message();
  }
}

TEST(Config, DevelopmentFileLoads) {
  auto r = util::LoadConfigFile(std::string(VANTREL_SOURCE_DIR) + "/" + util::kConfigFile);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Listen, "127.0.0.1:8080");
  EXPECT_EQ(r->DSN, "host=127.0.0.1 port=54329 user=postgres dbname=vantrel");
  EXPECT_EQ(r->ExtURL, "http://127.0.0.1:8080/");
  EXPECT_TRUE(r->Debug);
  EXPECT_EQ(r->SMTP, util::SMTPConfig{});
  EXPECT_EQ(r->InfluxDB, util::metrics::InfluxDBConfig{});
  EXPECT_EQ(r->MailChimp, util::MailChimpConfig{});
  EXPECT_EQ(r->MondayMailTestTo, "");
}

// A text and the text masked.
struct MaskCase {
  const char* in;
  const char* want;
};

TEST(Config, MaskDSN) {
  const MaskCase cases[] = {
      {"host=127.0.0.1 dbname=v", "host=127.0.0.1 dbname=v"},
      {"host=h password=s3cret dbname=v", "host=h password=******** dbname=v"},
      {"password = s3cret", "password = ********"},
      {"host=h password='s3 \\' cret' user=u", "host=h password=******** user=u"},
      {"host=h password=s3\\ cret user=u", "host=h password=******** user=u"},
      {"host=h password='unterminated", "********"},
      {"postgresql://u:s3cret@127.0.0.1:5432/v?sslmode=disable",
       "postgresql://u:********@127.0.0.1:5432/v?sslmode=disable"},
      {"postgres://u@127.0.0.1/v?password=s3cret&sslmode=disable",
       "postgres://u@127.0.0.1/v?password=********&sslmode=disable"},
      {"postgresql://127.0.0.1/v", "postgresql://127.0.0.1/v"},
      {"host=db user=vt password=s3cret dbname=vt", "host=db user=vt password=******** dbname=vt"},
      {"password = 's3 cr\\'et' host=db", "password = ******** host=db"},
      {"host=db password=s3cret", "host=db password=********"},
      {"host=db user=vt", "host=db user=vt"},
      {"postgresql://vt:s3cret@db:5432/vt?sslmode=disable", "postgresql://vt:********@db:5432/vt?sslmode=disable"},
      {"postgres://vt@db/vt?password=s3cret&sslmode=disable", "postgres://vt@db/vt?password=********&sslmode=disable"},
      {"postgresql://vt:s3cret@db", "postgresql://vt:********@db"},
      {"postgresql:///vt", "postgresql:///vt"},
      // '?' and '#' in a password
      {"host=h password='pa?ss' user=u", "host=h password=******** user=u"},
      {"host=h password=pa#ss?", "host=h password=********"},
      {"postgresql://u:pa?ss@127.0.0.1/v", "postgresql://u:********@127.0.0.1/v"},
      {"postgresql://u:pa?ss@127.0.0.1", "postgresql://u:********@127.0.0.1"},
      {"postgres://u:pa#ss@127.0.0.1:5432/v", "postgres://u:********@127.0.0.1:5432/v"},
      {"postgresql://u:pa?ss@127.0.0.1/v?sslmode=disable&password=pa?ss",
       "postgresql://u:********@127.0.0.1/v?sslmode=disable&password=********"},
      {"postgresql://127.0.0.1?sslmode=disable&password=s3cret",
       "postgresql://127.0.0.1?sslmode=disable&password=********"},
  };
  for (const auto& tc : cases) EXPECT_EQ(util::MaskDSN(tc.in), tc.want) << tc.in;
}

TEST(Config, MaskURL) {
  const MaskCase cases[] = {
      {"http://u:s3cret@127.0.0.1:8086", "http://u:********@127.0.0.1:8086"},
      {"http://u:pa?ss@127.0.0.1:8086/write", "http://u:********@127.0.0.1:8086/write"},
      {"http://u:pa#ss@127.0.0.1/", "http://u:********@127.0.0.1/"},
      {"https://u:p?a#s@s@127.0.0.1", "https://u:********@127.0.0.1"},
      {"http://u@127.0.0.1/", "http://u@127.0.0.1/"},
      // no user information: an '@' after the path, query or fragment start stays
      {"http://127.0.0.1:8086/p?q=a:b@c#f:g@h", "http://127.0.0.1:8086/p?q=a:b@c#f:g@h"},
      {"http://127.0.0.1:8086?next=a#top", "http://127.0.0.1:8086?next=a#top"},
      {"127.0.0.1:8086", "127.0.0.1:8086"},
  };
  for (const auto& tc : cases) EXPECT_EQ(util::MaskURL(tc.in), tc.want) << tc.in;
}

TEST(Config, TextFormMasksSecrets) {
  Config c = filled();
  c.DSN = "host=h user=u password=dsn-secret";
  c.SMTP.Password = "smtp-secret";
  c.InfluxDB.Password = "influx-secret";
  c.InfluxDB.Addr = "http://iu:addr-secret@127.0.0.1:8086";
  c.MailChimp.APIKey = "mailchimp-secret";
  std::string s = fmt::format("{}", c);
  for (const char* secret :
       {"dsn-secret", "smtp-secret", "influx-secret", "addr-secret", "mailchimp-secret"}) {
    EXPECT_EQ(s.find(secret), std::string::npos) << secret << " in " << s;
  }
  for (const char* shown : {"Listen:127.0.0.1:1", "user=u password=********", "Server:127.0.0.1:25",
                            "Password:********", "APIKey:********", "ListID:oldlist",
                            "old:{Spec:@daily Commands:[vacuum]}", "MondayMailTestTo:test@localhost",
                            "ReportTransactions:3"}) {
    EXPECT_NE(s.find(shown), std::string::npos) << shown << " not in " << s;
  }
}
