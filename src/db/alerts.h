// Storage of a server's alerting settings, its last alert status with the
// problem count, and its change-alert settings (JSON columns of servers):
// their part of MainDB and what they share with their callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/alerts.h"
#include "db/storage.h"
#include "util/result.h"

namespace db {

// "rule not found": a rule index outside the rule list.
extern const util::ErrorKind ErrRuleNotFound;

// Alert and change-alert settings and status of a server named by slug (own
// name, or a share for the user's verified address). Unknown slugs give
// ErrNoRows; each change is one read-write transaction.
class AlertDB : public virtual StorageCore {
 public:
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
};

}  // namespace db
