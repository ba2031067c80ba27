// The browser JSON API that the web application's pages call under "/web/v1/".
// "server" members name one of the user's servers by its name or, for a server
// shared with the user, by the share identifier.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/alerts.h"
#include "util/json/binding.h"
#include "util/result.h"
#include "util/web/http.h"

namespace api {

template <typename T>
using List = util::json::List<T>;

struct WReqAddAlertingRule {
  std::string Server;
  AlertingRule Rule;
  util::Error IsValid() const;
};

struct WReqDeleteAlertingRule {
  std::string Server;
  int64_t Index = 0;  // position in the server's list, from 0
  util::Error IsValid() const;
};

struct WReqDeleteQuick {
  std::string Slug;
  std::string Code;
  util::Error IsValid() const;
};

struct WReqDeleteServer {
  std::string Server;
  util::Error IsValid() const;
};

struct WReqDeleteUser {
  std::string Reason;  // free text recorded with the event
  std::string Password;
  util::Error IsValid() const;
};

struct WReqGetSharingInfo {
  std::string Server;
  util::Error IsValid() const;
};

struct OneSeries {
  std::string Server;
  std::string Qualifier;
  int64_t Metric = 0;
  bool operator==(const OneSeries&) const = default;
};

struct WReqQueryTS {
  List<OneSeries> Series;
  int64_t From = 0;  // Unix seconds
  int64_t To = 0;
  util::Error IsValid() const;
};

struct WReqResendInvite {
  std::string Slug;  // share identifier
  util::Error IsValid() const;
};

struct WReqShareServer {
  std::string Server;
  std::string Email;
  util::Error IsValid() const;
};

struct WReqTimeRangeStmts {
  std::string Server;
  std::string DB;
  int64_t From = 0;
  int64_t To = 0;
  util::Error IsValid() const;
};

struct WReqTopK {
  std::string Server;
  int64_t What = 0;  // 101 tables by size growth, 102 tables by row-count growth, 201 indexes by size growth
  std::string DB;
  std::string Schema;  // or "(any)"
  int64_t Order = 0;   // 0 descending, 1 ascending
  int64_t Limit = 0;   // at most that many entries when above 0
  int64_t PredOp = 0;  // 0 name contains PredVal, 1 does not contain it
  std::string PredVal;
  util::Error IsValid() const;
};

struct WReqUnshareServer {
  std::string Slug;
  util::Error IsValid() const;
};

struct WReqUpdateCAAlertingRules {
  std::string Server;
  List<AlertingRule> Rules;
  util::Error IsValid() const;
};

// Both notification-settings operations (alerts and change alerts).
struct WReqUpdateNotificationSettings {
  std::string Server;
  List<std::string> Emails;
  std::string Slack;      // incoming-webhook URL
  std::string PagerDuty;  // routing key
  std::string VictorOps;  // REST integration URL
  std::string XMatters;   // inbound integration URL
  util::Error IsValid() const;
};

struct WReqUpdatePassword {
  std::string Old;
  std::string New;
  util::Error IsValid() const;
};

// Answer of the add and the delete rule operations.
struct WRespAddAlertingRule {
  AlertSettings Settings;
  AlertStatus Status;
};

struct ShareInfo {
  std::string Slug;
  std::string RecvEmail;
  std::string RecvName;
  bool Active = false;  // the receiver has an account
  bool operator==(const ShareInfo&) const = default;
};

struct WRespGetSharingInfo {
  std::string OwnerName;
  std::string OwnerEmail;
  std::vector<ShareInfo> Shares;
};

// One list per requested series, alternating Unix seconds (integers) and values.
struct WRespQueryTS {
  List<List<util::json::Number>> Data;
};

struct WRespShareServer {
  int64_t Code = 0;  // 1 invitation sent, 2 notification sent, 3 already has access
};

struct StmtInfo {
  std::string UserName;
  std::string Query;
  double Calls = 0;
  double AvgTime = 0;
  double TotalTime = 0;
  double Rows = 0;
  bool operator==(const StmtInfo&) const = default;
};

struct WRespTimeRangeStmts {
  int64_t From = 0;
  int64_t To = 0;
  List<StmtInfo> Stmts;
};

struct TopKEntry {
  std::string Name;
  std::string SchemaName;
  std::string TableName;
  double Metric = 0;
  bool operator==(const TopKEntry&) const = default;
};

struct WRespTopK {
  List<TopKEntry> Entries;

  // Stable sort by Metric (descending when order is 0, else ascending), then
  // keep the first limit entries when 0 < limit < size.
  void SortAndLimit(int64_t order, int64_t limit);
};

// The password rule: 8 to 56 bytes with at least one of A-Z, a-z and 0-9.
bool checkPass(std::string_view pass);

// Each operation takes the HTTP request first (the logged-in user and the
// client address come from it) and returns an HTTP status code, after the
// answer record where there is one.
class WebV1 {
 public:
  using Request = util::web::Request;
  virtual ~WebV1() = default;
  virtual std::pair<WRespAddAlertingRule, int> AddAlertingRule(const Request& r, WReqAddAlertingRule req) = 0;
  virtual std::pair<WRespAddAlertingRule, int> DeleteAlertingRule(const Request& r, WReqDeleteAlertingRule req) = 0;
  virtual int DeleteQuick(const Request& r, WReqDeleteQuick req) = 0;
  virtual int DeleteServer(const Request& r, WReqDeleteServer req) = 0;
  virtual int DeleteUser(const Request& r, WReqDeleteUser req) = 0;
  virtual std::pair<WRespGetSharingInfo, int> GetSharingInfo(const Request& r, WReqGetSharingInfo req) = 0;
  virtual std::pair<WRespQueryTS, int> QueryTS(const Request& r, WReqQueryTS req) = 0;
  virtual int ResendInvite(const Request& r, WReqResendInvite req) = 0;
  virtual int ResendVerificationEmail(const Request& r) = 0;
  virtual std::pair<WRespShareServer, int> ShareServer(const Request& r, WReqShareServer req) = 0;
  virtual std::pair<WRespTimeRangeStmts, int> TimeRangeStmts(const Request& r, WReqTimeRangeStmts req) = 0;
  virtual std::pair<WRespTopK, int> TopK(const Request& r, WReqTopK req) = 0;
  virtual int UnshareServer(const Request& r, WReqUnshareServer req) = 0;
  virtual int UpdateCAAlertingRules(const Request& r, WReqUpdateCAAlertingRules req) = 0;
  virtual int UpdateCANotificationSettings(const Request& r, WReqUpdateNotificationSettings req) = 0;
  virtual int UpdateNotificationSettings(const Request& r, WReqUpdateNotificationSettings req) = 0;
  virtual int UpdatePassword(const Request& r, WReqUpdatePassword req) = 0;
};

const util::json::Record& json_record(const WReqAddAlertingRule*);
const util::json::Record& json_record(const WReqDeleteAlertingRule*);
const util::json::Record& json_record(const WReqDeleteQuick*);
const util::json::Record& json_record(const WReqDeleteServer*);
const util::json::Record& json_record(const WReqDeleteUser*);
const util::json::Record& json_record(const WReqGetSharingInfo*);
const util::json::Record& json_record(const OneSeries*);
const util::json::Record& json_record(const WReqQueryTS*);
const util::json::Record& json_record(const WReqResendInvite*);
const util::json::Record& json_record(const WReqShareServer*);
const util::json::Record& json_record(const WReqTimeRangeStmts*);
const util::json::Record& json_record(const WReqTopK*);
const util::json::Record& json_record(const WReqUnshareServer*);
const util::json::Record& json_record(const WReqUpdateCAAlertingRules*);
const util::json::Record& json_record(const WReqUpdateNotificationSettings*);
const util::json::Record& json_record(const WReqUpdatePassword*);
const util::json::Record& json_record(const WRespAddAlertingRule*);
const util::json::Record& json_record(const ShareInfo*);
const util::json::Record& json_record(const WRespGetSharingInfo*);
const util::json::Record& json_record(const WRespQueryTS*);
const util::json::Record& json_record(const WRespShareServer*);
const util::json::Record& json_record(const StmtInfo*);
const util::json::Record& json_record(const WRespTimeRangeStmts*);
const util::json::Record& json_record(const TopKEntry*);
const util::json::Record& json_record(const WRespTopK*);

}  // namespace api
