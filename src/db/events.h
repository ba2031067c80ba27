// The event log, the site configuration and the settings catalogue: their
// part of MainDB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/event.h"
#include "db/settings.h"
#include "db/storage.h"

namespace db {

// The events, site configuration, settings catalogue.
class EventDB : public virtual StorageCore {
 public:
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
};

}  // namespace db
