// The site configuration, and the settings catalogue: one PostgreSQL
// version's settings by category.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/json/binding.h"

namespace db {

// The site configuration: byte strings by key (1: the site secret).
using SiteConfig = std::map<int64_t, std::string>;

struct SettingsEntry {
  std::string Name;
  std::string Unit;
  std::string Desc1;
  std::string Desc2;
  std::string Value;    // filled by the pages from a report
  std::string Default;  // filled by the pages from a report
  std::string Source;   // filled by the pages from a report

  bool operator==(const SettingsEntry&) const = default;
};

struct SettingsCategory {
  std::string Name;
  std::vector<SettingsEntry> Entries;

  bool operator==(const SettingsCategory&) const = default;
};

const util::json::Record& json_record(const SettingsEntry*);
const util::json::Record& json_record(const SettingsCategory*);

}  // namespace db
