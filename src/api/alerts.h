// A server's alerting (or change-alert) settings and the alert status that the
// alerting engine builds; both are stored as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/binding.h"

namespace api {

// Which objects a rule applies to.
struct Filter {
  int64_t FilterType = 0;  // rule::FilterType (api/codes/rules.h)
  int64_t Predicate = 0;   // rule::Predicate, for a name filter
  std::string Value;

  bool IsValid() const;
  bool operator==(const Filter&) const = default;
};

struct AlertingRule {
  int64_t RuleType = 0;  // rule::Type, or chalert::Type for change alerts
  std::optional<::api::Filter> Filter;  // none: every object
  double Value1 = 0;
  int64_t Unit1 = 0;  // rule::Unit
  double Value2 = 0;
  int64_t Unit2 = 0;
  bool Warn = false;

  bool IsValid() const;
  bool operator==(const AlertingRule&) const = default;
};

struct AlertSettings {
  int64_t Version = 0;
  std::vector<AlertingRule> Rules;
  std::vector<std::string> Emails;
  std::string Slack;
  std::string PagerDuty;
  std::string VictorOps;
  std::string XMatters;
  bool operator==(const AlertSettings&) const = default;
};

struct AlertingRuleStatus {
  int64_t Status = 0;  // rule::Status
  std::string Database;
  std::string Table;  // schema.name
  std::string Tablespace;
  std::string Query;
  double Value = 0;
  std::string Units;
  bool operator==(const AlertingRuleStatus&) const = default;
};

struct AlertStatus {
  int64_t Version = 0;
  std::vector<util::json::List<AlertingRuleStatus>> RuleStatus;  // one list per rule, in rule order
  bool operator==(const AlertStatus&) const = default;
};

// The number of results with status rule::Breached over all lists: the
// server's problem count.
int64_t breachCount(const AlertStatus& st);

const util::json::Record& json_record(const Filter*);
const util::json::Record& json_record(const AlertingRule*);
const util::json::Record& json_record(const AlertSettings*);
const util::json::Record& json_record(const AlertingRuleStatus*);
const util::json::Record& json_record(const AlertStatus*);

}  // namespace api
