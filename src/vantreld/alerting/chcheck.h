// Change alerts: what changed on a monitored server between two consecutive
// reports under the server's change-alert rules, as texts for people. The
// task itself, doChangeAlerting, is declared in alerting.h. Everything here
// is a pure function of its arguments, safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/alerts.h"
#include "statora/model.h"

namespace vantreld {

// Rule types and kinds of object change are named in api/codes/chalerts.h.

// One change.
struct cmpResult {
  int cmpID = 0;          // a chalert::Change, or the rule type (chalert::Type)
  std::string prevValue;  // empty when the object is new
  std::string currValue;  // empty when the object is gone
  std::string key;        // setting name, table of an index, object of a size change
  bool operator==(const cmpResult&) const = default;
};

struct humanInfoItemCA {
  std::string Item;
  std::string Prev;
  std::string Curr;
  bool operator==(const humanInfoItemCA&) const = default;
};

struct humanInfoCA {
  std::string Server;
  std::string PrevAt;
  std::string CurrAt;
  std::vector<humanInfoItemCA> Changes;
};

// The changes from prev to curr under the rules, rule by rule.
std::vector<cmpResult> compareReports(const statora::Model& prev, const statora::Model& curr,
                                      const std::vector<api::AlertingRule>& rules);
// 0: the same role is in prev; 1: a role of that name differs; 2: no role of that name.
int cmpRole(const statora::Model& prev, const statora::Role& role);
humanInfoCA makeHumanCA(const std::string& server, const statora::Model& prev, const statora::Model& curr,
                        const std::vector<cmpResult>& changes);
// What a change-alert rule watches, in the words of the change-alert mails;
// empty for unknown types.
std::string caRuleText(const api::AlertingRule& r);
// "Item:" then " prev=..." and " curr=..." for the values that are set.
std::string forPD(const humanInfoItemCA& it);

}  // namespace vantreld
