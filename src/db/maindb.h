// MainDB: the storage facade of the daemon, over a DAL and its MainDQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/alerts.h"
#include "db/analyses.h"
#include "db/dal.h"
#include "db/event.h"
#include "db/lockinfo.h"
#include "db/maindql.h"
#include "db/quick.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/sharing.h"
#include "db/users.h"
#include "statora/model.h"
#include "util/metrics/point.h"

namespace db {

class MainDB {
 public:
  MainDB(std::string dsn, util::metrics::StorerPtr ms);
  ~MainDB();
  MainDB(const MainDB&) = delete;
  MainDB& operator=(const MainDB&) = delete;

  // Brings the schema up to date and prepares every statement.
  util::Error Init();
  // The pool, for work outside any transaction (VACUUM, ANALYZE).
  std::shared_ptr<Pool> RawDB() const { return dal_->DB(); }
  // Closes the statements and the pool; later work fails with an error.
  void Fini();

  // ---- Quick views: one report for 24 hours under a random slug.
  // Stores the report (absent: "no data to insert"); gives slug and code.
  util::Result<QuickKeys> QuickInsert(const statora::Model* report);
  // A quick view that is still valid; ErrNoRows when there is none.
  util::Result<QuickView> QuickGet(const std::string& slug);
  // Deletes a valid quick view; true ("bad") when slug and code name none.
  util::Result<bool> QuickDelete(const std::string& slug, const std::string& code);
  // Deletes the expired quick views; gives their number.
  util::Result<int64_t> QuickReap();

  // ---- Events, site configuration, settings catalogue.
  // Stores the event and publishes it on "eventlog_notif" in one
  // transaction. The details (may be null) gain the key "type"; an empty
  // type is "unspecified". Failures are only logged.
  void ReportEvent(std::string_view evtype, EventInfo* info);
  void ReportEvent(std::string_view evtype, EventInfo&& info);
  // Deletes the events older than the given number of days.
  util::Result<int64_t> EventLogPrune(int64_t days);
  util::Result<SiteConfig> SiteConfigGetAll();
  util::Error SiteConfigSet(int64_t key, std::string_view value);
  // The catalogue of one PostgreSQL version ("9.3" ... "11"), by category.
  util::Result<std::vector<SettingsCategory>> GetSettingsInfo(const std::string& version);

  // ---- User accounts. Lookups of missing rows give ErrNoRows; updates of
  // missing rows ErrUnexpectedRowCount.
  // A signed-up account (type 1); ErrEmailExists when address, key or slug is taken.
  util::Result<int64_t> UserAdd(const std::string& name, const std::string& email, const std::string& company,
                                const std::string& password, const std::string& apikey,
                                const std::string& verifySlug);
  // An account (type 2, verified) that accepts the invitation in the same transaction.
  util::Result<int64_t> UserAddByInvite(const std::string& name, const std::string& email,
                                        const std::string& company, const std::string& password,
                                        const std::string& inviteSlug, const std::string& verifySlug);
  util::Result<Invitation> InviteInfo(const std::string& inviteSlug);
  util::Result<UserLogin> UserGet(const std::string& email);
  util::Result<std::string> UserGetEncoded(int64_t uid);
  util::Error UserUpdatePassword(int64_t uid, const std::string& password);
  util::Error UserUpdateAPIKey(int64_t uid, const std::string& apikey);
  util::Result<UserProfile> UserGetProfile(int64_t uid);
  util::Error UserUpdateProfile(int64_t uid, const std::string& name, const std::string& company, bool weekly);
  // False (no error) when no account has the address.
  util::Result<bool> UserUpdateResetSlug(const std::string& email, const std::string& slug);
  // The address of the account whose reset slug was stored after notBefore.
  util::Result<std::string> UserGetResetSlug(const std::string& slug, TimePoint notBefore);
  // False (no error) when no account has the slug.
  util::Result<bool> UserResetPass(const std::string& slug, const std::string& password);
  util::Error UserSetEmailVerifySlug(int64_t uid, const std::string& slug);
  util::Error UserSetEmailVerified(const std::string& slug);
  util::Result<int64_t> UserGetAccountType(int64_t uid);
  // Deletes the shares the user received (only when the address is
  // verified), then the account (servers,
  // their shares and sessions go with it).
  util::Error UserDelete(int64_t uid);

  // ---- Server sharing. A share binds an own server to a receiver address.
  // Shares an own server; HasAccess (nothing stored) for the owner's own
  // address or an address that has a share already; ErrNoRows when the
  // user has no server of that name. An address without an account gets an
  // invitation slug.
  util::Result<ShareInfo> ShareServer(int64_t uid, const std::string& serverName, const std::string& email);
  // Removes a share of an own server; ErrUnexpectedRowCount for any other id.
  util::Error UnshareServer(int64_t uid, const std::string& shareID);
  // True, or false with ErrNoRows when the user has no server of that name.
  util::Result<bool> ServerIsOwn(int64_t uid, const std::string& serverName);
  // The shares of an own server, in the database's order; empty for a
  // name that is not the user's.
  util::Result<std::vector<ServerShare>> SharedServerGetShares(int64_t uid, const std::string& serverName);
  // The owner of a server shared with the user (verified address) by this
  // share; ErrNoRows otherwise.
  util::Result<ShareOwner> SharedServerReceiverGetInfoBySlug(int64_t uid, const std::string& shareID);
  // A share of an own server; ErrNoRows otherwise.
  util::Result<ServerShareOwnerInfoBySlug> SharedServerOwnerGetInfoBySlug(int64_t uid, const std::string& shareID);

  // ---- Reports, servers and time series.
  // Stores a report for the account of the API key under the server name,
  // creating the server on its first report, and writes the report's
  // time-series samples; gives the server's previous report (JSON, empty
  // for a new server). A report at the time of the last stored one is not
  // stored again. ErrNoRows when no account has the key.
  util::Result<std::string> InsertReport(const std::string& apikey, const std::string& server,
                                         std::shared_ptr<const statora::Model> report);
  // The user's own servers and the servers shared with the user (only once
  // the user's address is verified).
  util::Result<std::pair<std::vector<ServerInfo>, std::vector<ServerInfo>>> GetServersForUser(int64_t userID);
  util::Result<int64_t> GetServerCount(int64_t userID);
  // The latest report of a server named by slug (own name or share
  // identifier) with the user's server lists; ErrNoRows for an unknown slug.
  util::Result<ServerAndUserInfo> GetServerAndUserInfo(int64_t userID, const std::string& slug);
  // One series between two Unix times, bounds included: time, value, time,
  // value, ... in time order.
  util::Result<std::vector<util::json::Number>> QueryTimeseries(int64_t userID, const std::string& slug,
                                                                const std::string& qualifier, int metric,
                                                                int64_t from, int64_t to);
  // Deletes samples older than the retention of their server's owner.
  util::Result<int64_t> PruneTimeseries();
  // Deletes an own server with its shares; ErrNoRows when the user has none
  // of that name.
  util::Error DeleteServer(int64_t userID, const std::string& name);

  // ---- Report analyses (analyses.cpp). Reads only; a server slug is the
  // name of an own server or the identifier of a share the user received
  // under a verified address; an unknown slug gives ErrNoRows.
  // The first stored report time in [notBefore, notBefore + 1 h] and the last
  // in [notAfter - 1 h, notAfter] of a series; the first need not precede
  // the last.
  util::Result<std::pair<TimePoint, TimePoint>> getTimestamps(int64_t seriesID, TimePoint notBefore,
                                                              TimePoint notAfter);
  // The values of a server's series (qualifier, metric) at exactly t1 and t2;
  // ErrNoRows when the series or a sample is missing.
  util::Result<std::pair<double, double>> getMetricValuesAt(TimePoint t1, TimePoint t2, int64_t serverID,
                                                            const std::string& qualifier, int metricID);
  // Calls, total time and rows of each statement of a database between the
  // stored reports nearest to from and to (Unix seconds).
  util::Result<TimeRangeStmts> GetTimeRangeStmts(int64_t userID, const std::string& slug, const std::string& dbName,
                                                 int64_t from, int64_t to);
  // Deadlocks (summed over the databases), highest memory use and load of
  // the last 24 hours.
  util::Result<DiagInfo> GetDiagInfo(int64_t userID, const std::string& slug,
                                     const std::vector<std::string>& dbNames);
  // Tables or indexes of one database by growth over the last 7 days,
  // sorted and cut; the entries also when an error ended the work.
  std::pair<api::WRespTopK, util::Error> TopK(int64_t userID, const api::WReqTopK& req);

  // ---- Lock information (lockinfo.cpp).
  // The stored report of the server (slug as above) closest to the time
  // (Unix seconds) within 5 minutes either side, and its lock waiters
  // (empty when no file was written); ErrNoRows when there is no such
  // server or report.
  util::Result<std::pair<int64_t, BlockerInfo>> GetLockInfo(int64_t userID, const std::string& slug, int64_t at);
  // Where the lock-information files go (default kLockInfoDir); set before use.
  void SetLockInfoDir(std::string dir) { lockInfoDir_ = std::move(dir); }

  // Runs the background work of storage (the lock-information file after
  // each stored report); set once at start-up, before any report. Without
  // one the work runs on the calling thread.
  using TaskRunner = std::function<void(std::function<void()>)>;
  void SetTaskRunner(TaskRunner run) { runTask_ = std::move(run); }

  // ---- Alert and change-alert settings and status of a server named by
  // slug (own name, or a share for the user's verified address). Unknown
  // slugs give ErrNoRows; each change is one read-write transaction.
  // Settings and status as stored; nullopt for what was never stored.
  util::Result<std::pair<std::optional<api::AlertSettings>, std::optional<api::AlertStatus>>> GetAlertInfo(
      int64_t userID, const std::string& slug);
  // Appends the rule; gives the new settings and the stored status.
  util::Result<std::pair<api::AlertSettings, api::AlertStatus>> AddAlertingRule(int64_t userID,
                                                                               const std::string& slug,
                                                                               const api::AlertingRule& rule);
  // Replaces all five notification targets; the rules stay.
  util::Error UpdateNotificationSettings(int64_t userID, const std::string& slug,
                                         const std::vector<std::string>& emails, const std::string& slack,
                                         const std::string& pagerduty, const std::string& victorops,
                                         const std::string& xmatters);
  // The owner of the API key with the settings and status of its server of
  // that name (empty records when nothing is stored).
  struct AlertingInfo {
    int64_t UserID = 0;
    api::AlertSettings Settings;
    api::AlertStatus Status;
  };
  util::Result<AlertingInfo> GetInfoForAlerting(const std::string& apikey, const std::string& server);
  // Stores the status with its problem count.
  util::Error SetAlertStatus(int64_t userID, const std::string& slug, const api::AlertStatus& status);
  // Removes rule index and its status list; ErrRuleNotFound for a bad index.
  util::Result<std::pair<api::AlertSettings, api::AlertStatus>> DeleteAlertingRule(int64_t userID,
                                                                                  const std::string& slug,
                                                                                  int64_t index);
  // Replaces the change-alert rules; the targets stay.
  util::Error UpdateCAAlertingRules(int64_t userID, const std::string& slug,
                                    const std::vector<api::AlertingRule>& rules);
  // Replaces the five change-alert targets; the rules stay.
  util::Error UpdateCANotificationSettings(int64_t userID, const std::string& slug,
                                           const std::vector<std::string>& emails, const std::string& slack,
                                           const std::string& pagerduty, const std::string& victorops,
                                           const std::string& xmatters);
  util::Result<std::optional<api::AlertSettings>> GetChangeAlertSettings(int64_t userID, const std::string& slug);
  util::Result<std::optional<api::AlertSettings>> GetChangeAlertSettingsForAPIKey(const std::string& apikey,
                                                                                  const std::string& server);

  // ---- Login sessions (table sessions). A session id is a slug from MakeSlug.
  util::Error SessionCreate(const std::string& sessionID, int64_t userID);
  // Deleting an id that no session has is not an error.
  util::Error SessionDelete(const std::string& sessionID);
  // The session's user id; 0 and ErrNoRows when there is none.
  util::Result<int64_t> SessionGet(const std::string& sessionID);
  // Deletes the sessions created more than days days before the
  // transaction's start; the number deleted.
  util::Result<int64_t> SessionPrune(int days);

  DAL& dal() { return *dal_; }
  const MainDQL& dql() const { return *dql_; }
  const util::metrics::StorerPtr& ms() const { return ms_; }

 private:
  // Writes the lock-information file of a report just stored, through the
  // task runner.
  void startLockInfoTask(std::shared_ptr<const statora::Model> report, int64_t serverID);

  std::unique_ptr<DAL> dal_;
  std::unique_ptr<MainDQL> dql_;
  util::metrics::StorerPtr ms_;
  std::string lockInfoDir_{kLockInfoDir};
  TaskRunner runTask_;
};

std::shared_ptr<MainDB> NewMainDB(std::string dsn, util::metrics::StorerPtr ms);

}  // namespace db
