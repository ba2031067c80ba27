/*
 * Maps the browser API's request and answer records to their JSON keys and orders the entries of a
 * top-k answer. One macro writes a json_record overload for each record, and it is undefined again
 * after the last use so that it does not reach further. The key strings are the contract with the
 * web pages: changing one changes the JSON, while a member can be renamed freely if its field
 * entry follows.
 */
#include "api/webv1.h"

#include <algorithm>

namespace api {

using util::json::field;
using util::json::kOmit;
using util::json::Record;

// Defines the overload declared in the header for T, with a static table built on first call. The
// alias M lets the entries write &M::Name whatever the record, and #T turns the type name into the
// record's name. The field list is variadic because it contains commas.
#define VANTREL_RECORD(T, ...)                  \
  const Record& json_record(const T*) {        \
    using M = T;                               \
    static const Record r{#T, {__VA_ARGS__}};  \
    return r;                                  \
  }

// Keys do not always follow the member names: Qualifier is "qual", PredVal is "pred", Old is
// "oldpass" and UserName is "user".
VANTREL_RECORD(WReqAddAlertingRule, field<&M::Server>("server"), field<&M::Rule>("rule"))
VANTREL_RECORD(WReqDeleteAlertingRule, field<&M::Server>("server"), field<&M::Index>("index"))
VANTREL_RECORD(WReqDeleteQuick, field<&M::Slug>("slug"), field<&M::Code>("code"))
VANTREL_RECORD(WReqDeleteServer, field<&M::Server>("server"))
VANTREL_RECORD(WReqDeleteUser, field<&M::Reason>("reason"), field<&M::Password>("password"))
VANTREL_RECORD(WReqGetSharingInfo, field<&M::Server>("server"))
VANTREL_RECORD(OneSeries, field<&M::Server>("server"), field<&M::Qualifier>("qual"), field<&M::Metric>("metric"))
VANTREL_RECORD(WReqQueryTS, field<&M::Series>("series"), field<&M::From>("from"), field<&M::To>("to"))
VANTREL_RECORD(WReqResendInvite, field<&M::Slug>("slug"))
VANTREL_RECORD(WReqShareServer, field<&M::Server>("server"), field<&M::Email>("email"))
VANTREL_RECORD(WReqTimeRangeStmts, field<&M::Server>("server"), field<&M::DB>("db"), field<&M::From>("from"),
               field<&M::To>("to"))
VANTREL_RECORD(WReqTopK, field<&M::Server>("server"), field<&M::What>("what"), field<&M::DB>("db"),
               field<&M::Schema>("schema"), field<&M::Order>("order"), field<&M::Limit>("limit"),
               field<&M::PredOp>("predop"), field<&M::PredVal>("pred"))
VANTREL_RECORD(WReqUnshareServer, field<&M::Slug>("slug"))
VANTREL_RECORD(WReqUpdateCAAlertingRules, field<&M::Server>("server"), field<&M::Rules>("rules"))
VANTREL_RECORD(WReqUpdateNotificationSettings, field<&M::Server>("server"), field<&M::Emails>("emails"),
               field<&M::Slack>("slack"), field<&M::PagerDuty>("pagerduty"), field<&M::VictorOps>("victorops"),
               field<&M::XMatters>("xmatters"))
VANTREL_RECORD(WReqUpdatePassword, field<&M::Old>("oldpass"), field<&M::New>("newpass"))
VANTREL_RECORD(WRespAddAlertingRule, field<&M::Settings>("settings"), field<&M::Status>("status"))
VANTREL_RECORD(ShareInfo, field<&M::Slug>("slug"), field<&M::RecvEmail>("recvemail"),
               field<&M::RecvName>("recvname"), field<&M::Active>("active"))
VANTREL_RECORD(WRespGetSharingInfo, field<&M::OwnerName>("ownername", kOmit),
               field<&M::OwnerEmail>("owneremail", kOmit), field<&M::Shares>("shares", kOmit))
VANTREL_RECORD(WRespQueryTS, field<&M::Data>("data"))
VANTREL_RECORD(WRespShareServer, field<&M::Code>("code"))
VANTREL_RECORD(StmtInfo, field<&M::UserName>("user"), field<&M::Query>("query"), field<&M::Calls>("calls"),
               field<&M::AvgTime>("avg_time"), field<&M::TotalTime>("total_time"), field<&M::Rows>("rows"))
VANTREL_RECORD(WRespTimeRangeStmts, field<&M::From>("from"), field<&M::To>("to"), field<&M::Stmts>("stmts"))
VANTREL_RECORD(TopKEntry, field<&M::Name>("name"), field<&M::SchemaName>("schema_name"),
               field<&M::TableName>("table_name"), field<&M::Metric>("metric"))
VANTREL_RECORD(WRespTopK, field<&M::Entries>("entries"))

#undef VANTREL_RECORD

void WRespTopK::SortAndLimit(int64_t order, int64_t limit) {
  // Both comparisons are strict, as the sort requires, and descending order swaps the operands
  // instead of reversing a sorted list, so ties keep their original order. Metrics 5, 9, 5 with
  // order 0 become 9, then the first 5, then the second; a limit of 2 drops the second.
  if (order == 0) {
    std::stable_sort(Entries.begin(), Entries.end(),
                     [](const TopKEntry& a, const TopKEntry& b) { return b.Metric < a.Metric; });
  } else {
    std::stable_sort(Entries.begin(), Entries.end(),
                     [](const TopKEntry& a, const TopKEntry& b) { return a.Metric < b.Metric; });
  }
  // The cut must follow the sort, or it would drop entries by arrival instead of by rank. Testing
  // limit > 0 first keeps a negative value from turning into a huge unsigned one, and the size
  // test means that resize can only shorten the list.
  if (limit > 0 && static_cast<uint64_t>(limit) < Entries.size()) Entries.resize(static_cast<size_t>(limit));
}

}  // namespace api
