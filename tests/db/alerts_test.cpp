// Alerting settings, alert status and change-alert settings in storage.
#include <gtest/gtest.h>

#include "db/alerts.h"
#include "support/logcap.h"
#include "support/maindb.h"

namespace {

using testsupport::LogCapture;

api::AlertingRule rule(int64_t type, double v1 = 1, bool warn = false) {
  api::AlertingRule r;
  r.RuleType = type;
  r.Value1 = v1;
  r.Warn = warn;
  return r;
}

api::AlertingRuleStatus st(int64_t status, const std::string& dbname = "") {
  api::AlertingRuleStatus s;
  s.Status = status;
  s.Database = dbname;
  if (status == 1) s.Value = 42;
  return s;
}

api::AlertStatus status(std::vector<std::vector<api::AlertingRuleStatus>> lists) {
  api::AlertStatus out;
  out.Version = 1;
  for (auto& l : lists) out.RuleStatus.emplace_back(std::move(l));
  return out;
}

class AlertsTest : public testsupport::MainDBUserTest {
 protected:
  void SetUp() override {
    MainDBUserTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    sid_ = addServer(uid_, "pg1");
  }
  // Stores a column's JSON directly.
  void store(const std::string& column, const std::string& json, int problems = 0) {
    auto r = mdb_->RawDB()->Query("UPDATE servers SET " + column + "=$1, problems=$2 WHERE id=$3",
                                  {json, problems, sid_});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Does the stored column equal this JSON document?
  bool columnIs(const std::string& column, const std::string& json) {
    auto rows = mdb_->RawDB()->Query("SELECT " + column + " = $1::jsonb FROM servers WHERE id=$2", {json, sid_});
    EXPECT_TRUE(rows.ok());
    return rows.ok() && rows->size() == 1 && !rows->null(0, 0) && rows->text(0, 0) == "t";
  }
  std::string column(const std::string& c) { return sqlValue("SELECT " + c + " FROM servers WHERE id=" + std::to_string(sid_)); }

  const std::string threeRules_ =
      R"({"version":1,"rules":[{"rule_type":1,"value1":1,"warn":false},{"rule_type":101,"value1":2,"warn":false},)"
      R"({"rule_type":9,"value1":3,"warn":true}],"emails":["a@example.com"]})";
  const std::string threeLists_ =
      R"({"version":1,"status":[[{"status":1,"value":5}],[{"status":1,"db":"a","value":1},{"status":1,"db":"b","value":1}],)"
      R"([{"status":0,"value":0}]]})";
  int64_t sid_ = 0;
};

TEST_F(AlertsTest, NothingStoredThenFirstRule) {
  auto info = mdb_->GetAlertInfo(uid_, "pg1");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->first.has_value());
  EXPECT_FALSE(info->second.has_value());

  auto added = mdb_->AddAlertingRule(uid_, "pg1", rule(1, 10));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(added->first.Version, 1);
  ASSERT_EQ(added->first.Rules.size(), 1u);
  EXPECT_EQ(added->first.Rules[0], rule(1, 10));
  EXPECT_EQ(added->second, api::AlertStatus{});
  EXPECT_TRUE(columnIs("alert_settings", R"({"version":1,"rules":[{"rule_type":1,"value1":10,"warn":false}]})"));
  EXPECT_EQ(column("alert_status"), "NULL");

}

TEST_F(AlertsTest, AddingARuleLeavesTheStatus) {
  store("alert_settings", R"({"version":1,"rules":[{"rule_type":1,"value1":1},{"rule_type":2,"value1":1}]})");
  store("alert_status", R"({"version":1,"status":[[{"status":1,"value":5}],[{"status":0,"value":0}]]})", 1);
  auto added = mdb_->AddAlertingRule(uid_, "pg1", rule(3, 0, true));
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->first.Rules.size(), 3u);
  EXPECT_EQ(added->first.Rules[2], rule(3, 0, true));
  EXPECT_EQ(added->second.RuleStatus.size(), 2u);
  EXPECT_TRUE(columnIs("alert_status", R"({"version":1,"status":[[{"status":1,"value":5}],[{"status":0,"value":0}]]})"));
  EXPECT_EQ(column("problems"), "1");
}

TEST_F(AlertsTest, DeleteRemovesRuleAndItsStatusList) {
  store("alert_settings", threeRules_);
  store("alert_status", threeLists_, 3);
  auto del = mdb_->DeleteAlertingRule(uid_, "pg1", 0);
  ASSERT_TRUE(del.ok()) << del.error().message();
  ASSERT_EQ(del->first.Rules.size(), 2u);
  EXPECT_EQ(del->first.Rules[0].RuleType, 101);
  ASSERT_EQ(del->second.RuleStatus.size(), 2u);
  EXPECT_EQ(del->second.RuleStatus[0].size(), 2u);
  EXPECT_EQ(column("problems"), "2");
  EXPECT_EQ(column("alert_settings::jsonb->'rules'->0->>'rule_type'"), "101");
  EXPECT_EQ(column("alert_settings::jsonb->'emails'->>0"), "a@example.com");
}

TEST_F(AlertsTest, DeleteBeyondTheStatusListsKeepsThem) {
  store("alert_settings", threeRules_);
  store("alert_status", R"({"version":1,"status":[[{"status":1,"value":5}],[{"status":1,"db":"a","value":1}]]})", 0);
  auto del = mdb_->DeleteAlertingRule(uid_, "pg1", 2);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->first.Rules.size(), 2u);
  EXPECT_EQ(del->second.RuleStatus.size(), 2u);
  // Re-encoded, with the problem count recomputed from it.
  EXPECT_EQ(column("problems"), "2");
}

TEST_F(AlertsTest, DeleteWithoutStatusWritesAnEmptyOne) {
  store("alert_settings", threeRules_);
  auto del = mdb_->DeleteAlertingRule(uid_, "pg1", 1);
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(columnIs("alert_status", R"({"version":0})"));
  EXPECT_EQ(column("problems"), "0");
  // The version is written as read: no version is set here.
  store("alert_settings", R"({"version":0,"rules":[{"rule_type":1},{"rule_type":2}]})");
  ASSERT_TRUE(mdb_->DeleteAlertingRule(uid_, "pg1", 0).ok());
  EXPECT_EQ(column("alert_settings::jsonb->>'version'"), "0");
}

TEST_F(AlertsTest, BadIndexWritesNothing) {
  // No settings at all: every index is outside.
  auto none = mdb_->DeleteAlertingRule(uid_, "pg1", 0);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(db::ErrRuleNotFound));
  EXPECT_EQ(none.error().message(), "rule not found");

  store("alert_settings", threeRules_);
  store("alert_status", threeLists_, 3);
  for (int64_t idx : {int64_t{-1}, int64_t{3}, int64_t{1} << 40}) {
    auto del = mdb_->DeleteAlertingRule(uid_, "pg1", idx);
    ASSERT_FALSE(del.ok()) << idx;
    EXPECT_TRUE(del.error().is(db::ErrRuleNotFound)) << idx;
  }
  EXPECT_TRUE(columnIs("alert_settings", threeRules_));
  EXPECT_TRUE(columnIs("alert_status", threeLists_));
  EXPECT_EQ(column("problems"), "3");
}

TEST_F(AlertsTest, NotificationTargetsAreReplacedWhole) {
  store("alert_settings",
        R"({"version":0,"rules":[{"rule_type":1,"value1":1}],"emails":["old@example.com"],"slack":"https://s","xmatters":"https://x"})");
  ASSERT_TRUE(mdb_->UpdateNotificationSettings(uid_, "pg1", {"a@example.com", "b@example.com"}, "", "pdkey",
                                                "https://vo", "").ok());
  EXPECT_TRUE(columnIs("alert_settings",
                       R"({"version":1,"rules":[{"rule_type":1,"value1":1,"warn":false}],)"
                       R"("emails":["a@example.com","b@example.com"],"pagerduty":"pdkey","victorops":"https://vo"})"));
  ASSERT_TRUE(mdb_->UpdateNotificationSettings(uid_, "pg1", {}, "", "", "", "").ok());
  EXPECT_TRUE(columnIs("alert_settings", R"({"version":1,"rules":[{"rule_type":1,"value1":1,"warn":false}]})"));
}

TEST_F(AlertsTest, StatusIsStoredWithItsProblemCount) {
  auto s = status({{st(1, "a"), st(1, "b")}, {st(0)}, {st(1)}, {st(-1)}});
  ASSERT_TRUE(mdb_->SetAlertStatus(uid_, "pg1", s).ok());
  EXPECT_EQ(column("problems"), "3");
  EXPECT_EQ(api::breachCount(s), 3);
  auto info = mdb_->GetAlertInfo(uid_, "pg1");
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->second.has_value());
  EXPECT_EQ(*info->second, s);
  // A status without lists is stored as its version alone.
  ASSERT_TRUE(mdb_->SetAlertStatus(uid_, "pg1", api::AlertStatus{}).ok());
  EXPECT_TRUE(columnIs("alert_status", R"({"version":0})"));
  EXPECT_EQ(column("problems"), "0");
}

TEST_F(AlertsTest, BrokenStoredJSONFailsAndWritesNothing) {
  store("alert_settings", R"({"version":1,"rules":[{"rule_type":1}]})");
  // Valid JSON of the wrong shape: "status" must be a list of lists.
  store("alert_status", R"({"version":1,"status":"nope"})", 7);
  LogCapture log;
  auto info = mdb_->GetAlertInfo(uid_, "pg1");
  EXPECT_FALSE(info.ok());
  EXPECT_EQ(log.with("GetAlertInfo: status: json: ").size(), 1u) << log.text();
  auto added = mdb_->AddAlertingRule(uid_, "pg1", rule(2));
  EXPECT_FALSE(added.ok());
  EXPECT_EQ(log.with("AddAlertingRule: status: json unmarshal: ").size(), 1u) << log.text();
  EXPECT_TRUE(columnIs("alert_settings", R"({"version":1,"rules":[{"rule_type":1}]})"));
  EXPECT_EQ(column("problems"), "7");
  EXPECT_FALSE(mdb_->GetInfoForAlerting("u@example.com", "pg1").ok());
}

TEST_F(AlertsTest, ChangeAlertSettings) {
  auto none = mdb_->GetChangeAlertSettings(uid_, "pg1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {rule(1001), rule(1009, 1)}).ok());
  ASSERT_TRUE(mdb_->UpdateCANotificationSettings(uid_, "pg1", {"a@example.com"}, "https://s", "", "", "").ok());
  auto got = mdb_->GetChangeAlertSettings(uid_, "pg1");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, 1);
  EXPECT_EQ((*got)->Rules.size(), 2u);
  EXPECT_EQ((*got)->Emails, std::vector<std::string>{"a@example.com"});
  EXPECT_EQ((*got)->Slack, "https://s");

  // An empty rule list drops "rules"; the targets stay.
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {}).ok());
  EXPECT_TRUE(columnIs("chalert_settings", R"({"version":1,"emails":["a@example.com"],"slack":"https://s"})"));
  // The alerting column is untouched by all of this.
  EXPECT_EQ(column("alert_settings"), "NULL");

  auto byKey = mdb_->GetChangeAlertSettingsForAPIKey("u@example.com", "pg1");
  ASSERT_TRUE(byKey.ok());
  ASSERT_TRUE(byKey->has_value());
  EXPECT_EQ((*byKey)->Slack, "https://s");
}

TEST_F(AlertsTest, InfoForAlertingByAPIKey) {
  auto empty = mdb_->GetInfoForAlerting("u@example.com", "pg1");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->UserID, uid_);
  EXPECT_EQ(empty->Settings, api::AlertSettings{});
  EXPECT_EQ(empty->Status, api::AlertStatus{});
  store("alert_settings", threeRules_);
  store("alert_status", threeLists_, 3);
  auto full = mdb_->GetInfoForAlerting("u@example.com", "pg1");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->Settings.Rules.size(), 3u);
  EXPECT_EQ(full->Status.RuleStatus.size(), 3u);
}

TEST_F(AlertsTest, UnknownServerOrKeyGivesNoRows) {
  EXPECT_TRUE(mdb_->GetAlertInfo(uid_, "nope").error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->AddAlertingRule(uid_, "nope", rule(1)).error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->DeleteAlertingRule(uid_, "nope", 0).error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->UpdateNotificationSettings(uid_, "nope", {}, "", "", "", "").is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "nope", {}).is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->GetChangeAlertSettings(uid_, "nope").error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->GetInfoForAlerting("no-such-key", "pg1").error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->GetInfoForAlerting("u@example.com", "nope").error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->GetChangeAlertSettingsForAPIKey("no-such-key", "pg1").error().is(db::ErrNoRows));
  EXPECT_TRUE(mdb_->SetAlertStatus(uid_, "nope", {}).is(db::ErrUnexpectedRowCount));
}

// A share counts for its receiver only once the receiver's address is verified.
TEST_F(AlertsTest, SharedServerOnlyForAVerifiedReceiver) {
  const int64_t other = addUser("r@example.com");
  sql("INSERT INTO server_shares (id, server_id, receiver_email, invite_slug) VALUES ('share1', " +
      std::to_string(sid_) + ", 'r@example.com', 'inv1')");
  ASSERT_TRUE(mdb_->UpdateCAAlertingRules(uid_, "pg1", {rule(1001)}).ok());

  auto expectRefused = [&](const char* when) {
    EXPECT_TRUE(mdb_->GetAlertInfo(other, "share1").error().is(db::ErrNoRows)) << when;
    EXPECT_TRUE(mdb_->AddAlertingRule(other, "share1", rule(1)).error().is(db::ErrNoRows)) << when;
    EXPECT_TRUE(mdb_->UpdateNotificationSettings(other, "share1", {"x@example.com"}, "", "", "", "").is(db::ErrNoRows))
        << when;
    EXPECT_TRUE(mdb_->SetAlertStatus(other, "share1", status({{st(1)}})).is(db::ErrUnexpectedRowCount)) << when;
    EXPECT_TRUE(mdb_->GetChangeAlertSettings(other, "share1").error().is(db::ErrNoRows)) << when;
    EXPECT_TRUE(mdb_->UpdateCANotificationSettings(other, "share1", {}, "https://s", "", "", "").is(db::ErrNoRows))
        << when;
  };
  expectRefused("unverified");
  EXPECT_EQ(column("alert_settings"), "NULL");
  EXPECT_EQ(column("problems"), "0");

  // The owner's address being verified opens nothing for another account.
  sql("UPDATE users SET email_verified_at=now() WHERE id=" + std::to_string(uid_));
  expectRefused("owner verified");

  sql("UPDATE users SET email_verified_at=now() WHERE id=" + std::to_string(other));
  auto info = mdb_->GetAlertInfo(other, "share1");
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(mdb_->AddAlertingRule(other, "share1", rule(1)).ok());
  ASSERT_TRUE(mdb_->SetAlertStatus(other, "share1", status({{st(1)}})).ok());
  EXPECT_EQ(column("problems"), "1");
  auto ca = mdb_->GetChangeAlertSettings(other, "share1");
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca->has_value());
  EXPECT_EQ((*ca)->Rules.size(), 1u);
}

}  // namespace
