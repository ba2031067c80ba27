#include <gtest/gtest.h>

#include "api/alerts.h"
#include "api/restv1.h"
#include "api/webv1.h"

namespace {

TEST(ApiRecords, DecodeAlertSettingsAndStatus) {
  api::AlertSettings s;
  auto err = util::json::Decode(
      R"({"version":1,"rules":[{"rule_type":201,"filter":{"filter_type":2,"pred":0,"value":"shop"},)"
      R"("value1":7,"unit1":104,"warn":true},{"rule_type":1,"value1":100}],"emails":["a@example.com"],)"
      R"("slack":"https://hooks.example.com/x"})",
      s);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.Version, 1);
  ASSERT_EQ(s.Rules.size(), 2u);
  ASSERT_TRUE(s.Rules[0].Filter);
  EXPECT_EQ(s.Rules[0].Filter->Value, "shop");
  EXPECT_EQ(s.Rules[0].Unit1, 104);
  EXPECT_TRUE(s.Rules[0].Warn);
  EXPECT_FALSE(s.Rules[1].Filter);
  EXPECT_EQ(util::json::Encode(s),
            R"({"version":1,"rules":[{"rule_type":201,"filter":{"filter_type":2,"pred":0,"value":"shop"},)"
            R"("value1":7,"unit1":104,"warn":true},{"rule_type":1,"value1":100,"warn":false}],)"
            R"("emails":["a@example.com"],"slack":"https://hooks.example.com/x"})");

  api::AlertStatus st;
  err = util::json::Decode(R"({"version":1,"status":[[{"status":1,"db":"shop","value":3.5,"units":"%"}],null,[]]})",
                           st);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(st.RuleStatus.size(), 3u);
  EXPECT_EQ(st.RuleStatus[0][0].Database, "shop");
  EXPECT_EQ(util::json::Encode(st),
            R"({"version":1,"status":[[{"status":1,"db":"shop","value":3.5,"units":"%"}],null,[]]})");
  EXPECT_EQ(util::json::Encode(api::AlertStatus{}), R"({"version":0})");
}

TEST(ApiRecords, EmptyAnswersWriteNullLists) {
  EXPECT_EQ(util::json::Encode(api::WRespTopK{}), R"({"entries":null})");
  EXPECT_EQ(util::json::Encode(api::WRespQueryTS{}), R"({"data":null})");
  EXPECT_EQ(util::json::Encode(api::WRespGetSharingInfo{}), "{}");
  EXPECT_EQ(util::json::Encode(api::RespQuick{}), R"({"url":"","code":""})");
  api::WRespQueryTS ts;
  ts.Data.push_back({int64_t{1577836800}, 1.5, int64_t{1577836860}, 2.0});
  EXPECT_EQ(util::json::Encode(ts), R"({"data":[[1577836800,1.5,1577836860,2]]})");
}

TEST(ApiRecords, DecodeReportUpload) {
  api::ReqReport r;
  auto err = util::json::Decode(
      R"({"apikey":"abcdefghijklmnopqrstuv","Server":"db1","data":{"meta":{"version":"1.5","at":1600000000}}})", r);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(r.APIKey, "abcdefghijklmnopqrstuv");
  EXPECT_EQ(r.Server, "db1");
  EXPECT_EQ(r.Data.Metadata.Version, "1.5");
  EXPECT_EQ(r.Data.Metadata.At, 1600000000);
}

}  // namespace
