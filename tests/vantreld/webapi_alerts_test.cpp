// The browser API's alerting group over real HTTP: rules and notification
// targets of a server as its owner and the receivers of its shares edit
// them, read back from storage.
#include <fstream>

#include <gtest/gtest.h>

#include "support/logcap.h"
#include "webapi.h"

namespace {

using namespace webapitest;
using testsupport::LogCapture;

// The argument is both the operation's name and the name of its sample file, so each operation
// used here needs a JSON file under tests/data/webapi. If the file cannot be opened, the parse
// gets no input and throws, which fails the test.
json sampleRequest(const std::string& op) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/data/webapi/" + op + ".json");
  return json::parse(in);
}

// Tests change settings through HTTP calls and then read them from mdb_ under the owner's id and
// "alpha", whichever caller made the change. An edit through a share id must therefore land in the
// owner's own record.
class AlertsTest : public WebAPITest {
 protected:
  // Only value1 differs from the sample, so it serves as the mark that tells one rule from
  // another, while fields such as filter can be compared with the sample.
  json rule(double value1) {
    json r = sampleRequest("addalertingrule")["rule"];
    r["value1"] = value1;
    return r;
  }
  // The values of the rules stored for "alpha", in order.
  std::vector<double> storedRules() {
    // A server without an alert record gives an empty list. A failed read gives one too, but it
    // also records a test failure.
    auto info = mdb_->GetAlertInfo(A.id, "alpha");
    EXPECT_TRUE(info.ok());
    std::vector<double> out;
    if (info.ok() && info->first)
      for (const auto& r : info->first->Rules) out.push_back(r.Value1);
    return out;
  }
};

TEST_F(AlertsTest, AddAndDeleteRulesAnswerTheSettingsAfterTheChange) {
  LogCapture log;
  // Three callers name one server in their own way, by its name or by a share id, so their rules
  // must pile up in one list: 10, then 10 and 20, then 10, 20 and 30.
  struct Step {
    std::string who, cookie, server;
    double value;
  } adds[] = {{"owner", A.cookie, "alpha", 10}, {"receiver", B.cookie, shareB, 20}, {"type 2", D.cookie, shareD, 30}};
  std::vector<double> want;
  for (const auto& s : adds) {
    SCOPED_TRACE(s.who);
    auto r = call("addalertingrule", json{{"server", s.server}, {"rule", rule(s.value)}}, s.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    want.push_back(s.value);
    auto got = json::parse(r.body);
    ASSERT_EQ(got["settings"]["rules"].size(), want.size()) << r.body;
    EXPECT_EQ(got["settings"]["rules"].back()["value1"], s.value);
    EXPECT_EQ(got["settings"]["rules"].back()["filter"], rule(s.value)["filter"]);
    EXPECT_TRUE(got.contains("status")) << r.body;
  }
  EXPECT_EQ(storedRules(), want);
  // The log line carries the caller's id and the server as the caller named it, so the receiver's
  // line shows the share id and not "alpha".
  EXPECT_EQ(log.with("added alerting rule for user=" + std::to_string(A.id) + " server=alpha").size(), 1u);
  EXPECT_EQ(log.with("added alerting rule for user=" + std::to_string(B.id) + " server=" + shareB).size(), 1u);

  // Past the last rule: 400, nothing changes.
  auto past = call("deletealertingrule", json{{"server", "alpha"}, {"index", 3}}, A.cookie);
  // Indexes count from 0, so with three rules stored, 3 is the first one out of range.
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(storedRules(), want);

  // Index 1 is the rule with value 20. Once it is gone, the rule with 30 moves from index 2 to
  // index 1.
  auto del = call("deletealertingrule", json{{"server", shareB}, {"index", 1}}, B.cookie);
  ASSERT_EQ(del.status, 200) << del.body;
  auto got = json::parse(del.body);
  ASSERT_EQ(got["settings"]["rules"].size(), 2u);
  EXPECT_EQ(got["settings"]["rules"][1]["value1"], 30);
  EXPECT_EQ(storedRules(), (std::vector<double>{10, 30}));

  // Another's server: storage finds none.
  EXPECT_EQ(call("deletealertingrule", json{{"server", "alpha"}, {"index", 0}}, C.cookie).status, 500);
  // Index 0 does exist in the owner's list, so the 500 above comes from who is asking and not from
  // the range check.
  EXPECT_EQ(storedRules(), (std::vector<double>{10, 30}));
}

TEST_F(AlertsTest, NotificationTargetsAndChangeAlertRules) {
  json targets = sampleRequest("updatenotificationsettings");
  targets["server"] = shareB;
  ASSERT_EQ(call("updatenotificationsettings", targets, B.cookie).status, 200);
  json ca = sampleRequest("updatecanotificationsettings");
  ca["server"] = "alpha";
  ASSERT_EQ(call("updatecanotificationsettings", ca, A.cookie).status, 200);
  LogCapture log;
  json rules = sampleRequest("updatecaalertingrules");
  // This update goes through a share after the owner has set the notification targets by name. The
  // checks on Emails and Slack below thus also show that writing the rules leaves those targets in
  // place.
  rules["server"] = shareD;
  ASSERT_EQ(call("updatecaalertingrules", rules, D.cookie).status, 200);
  EXPECT_EQ(log.with("updated change alerting rules for user=" + std::to_string(D.id) + " server=" + shareD).size(), 1u)
      << log.text();

  auto info = mdb_->GetAlertInfo(A.id, "alpha");
  ASSERT_TRUE(info.ok() && info->first);
  // The request was the sample with only its server replaced, so these literals have to follow any
  // change to the sample file.
  EXPECT_EQ(info->first->Emails, (std::vector<std::string>{"a@example.com", "b@example.org"}));
  EXPECT_EQ(info->first->PagerDuty, targets["pagerduty"]);
  EXPECT_EQ(info->first->VictorOps, targets["victorops"]);
  EXPECT_EQ(info->first->XMatters, targets["xmatters"]);
  auto cas = mdb_->GetChangeAlertSettings(A.id, "alpha");
  ASSERT_TRUE(cas.ok() && *cas);
  EXPECT_EQ((*cas)->Emails, (std::vector<std::string>{"ops@example.com"}));
  EXPECT_EQ((*cas)->Slack, ca["slack"]);
  // The size is asserted first because the next line reads Rules[1].
  ASSERT_EQ((*cas)->Rules.size(), 2u);
  EXPECT_EQ((*cas)->Rules[1].RuleType, 1009);

  // A stranger changes nothing.
  targets["server"] = "alpha";
  targets["emails"] = {"evil@example.com"};
  EXPECT_EQ(call("updatenotificationsettings", targets, C.cookie).status, 500);
  rules["server"] = "alpha";
  // An empty list would wipe the two stored rules if it got through, which the final count of 2
  // would reveal.
  rules["rules"] = json::array();
  EXPECT_EQ(call("updatecaalertingrules", rules, C.cookie).status, 500);
  auto after = mdb_->GetAlertInfo(A.id, "alpha");
  ASSERT_TRUE(after.ok() && after->first);
  EXPECT_EQ(after->first->Emails, info->first->Emails);
  auto casAfter = mdb_->GetChangeAlertSettings(A.id, "alpha");
  ASSERT_TRUE(casAfter.ok() && *casAfter);
  EXPECT_EQ((*casAfter)->Rules.size(), 2u);
}

}  // namespace
