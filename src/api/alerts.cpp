/*
 * Counts the breached results in an alert status and gives the JSON layer the key of each field in
 * the alert settings and status types. The json_record overloads are told apart by their pointer
 * type alone; the pointer is unnamed and never read. Each builds its record once, on the first
 * call, and returns a reference that stays valid afterwards.
 */
#include "api/alerts.h"

#include "api/codes/rules.h"

namespace api {

using util::json::field;
using util::json::kOmit;
using util::json::Record;

// Counts results, not rules or objects: lists with two, zero and one breached entries give 3, and
// an object breached under two rules counts twice.
int64_t breachCount(const AlertStatus& st) {
  int64_t n = 0;
  for (const auto& list : st.RuleStatus)
    for (const auto& r : list)
      if (r.Status == rule::Breached) ++n;
  return n;
}

const Record& json_record(const Filter*) {
  using M = Filter;
  static const Record r{"Filter",
                        {
                            field<&M::FilterType>("filter_type"),
                            field<&M::Predicate>("pred"),
                            field<&M::Value>("value"),
                        }};
  return r;
}

// Inside this struct M::Filter is the optional member, not the type api::Filter, whose keys are
// set above.
const Record& json_record(const AlertingRule*) {
  using M = AlertingRule;
  static const Record r{"AlertingRule",
                        {
                            field<&M::RuleType>("rule_type"),
                            field<&M::Filter>("filter", kOmit),
                            field<&M::Value1>("value1"),
                            field<&M::Unit1>("unit1", kOmit),
                            field<&M::Value2>("value2", kOmit),
                            field<&M::Unit2>("unit2", kOmit),
                            field<&M::Warn>("warn"),
                        }};
  return r;
}

// Settings are stored under these key strings, so changing one loses touch with saved data, while
// renaming a member does not.
const Record& json_record(const AlertSettings*) {
  using M = AlertSettings;
  static const Record r{"AlertSettings",
                        {
                            field<&M::Version>("version"),
                            field<&M::Rules>("rules", kOmit),
                            field<&M::Emails>("emails", kOmit),
                            field<&M::Slack>("slack", kOmit),
                            field<&M::PagerDuty>("pagerduty", kOmit),
                            field<&M::VictorOps>("victorops", kOmit),
                            field<&M::XMatters>("xmatters", kOmit),
                        }};
  return r;
}

const Record& json_record(const AlertingRuleStatus*) {
  using M = AlertingRuleStatus;
  static const Record r{"AlertingRuleStatus",
                        {
                            field<&M::Status>("status"),
                            field<&M::Database>("db", kOmit),
                            field<&M::Table>("table", kOmit),
                            field<&M::Tablespace>("tblspc", kOmit),
                            field<&M::Query>("query", kOmit),
                            field<&M::Value>("value"),
                            field<&M::Units>("units", kOmit),
                        }};
  return r;
}

// The key "status" occurs at two levels: here it holds the lists per rule, and inside each result
// it holds the numeric code that breachCount compares. Results carry no rule id, so a list's
// position is its only link to its rule.
const Record& json_record(const AlertStatus*) {
  using M = AlertStatus;
  static const Record r{"AlertStatus",
                        {
                            field<&M::Version>("version"),
                            field<&M::RuleStatus>("status", kOmit),
                        }};
  return r;
}

}  // namespace api
