/*
 * Gives the settings catalogue its JSON form under keys of one or two letters, a category holding
 * its entries as a nested list.
 */
#include "db/settings.h"

namespace db {

using util::json::field;
using util::json::kOmit;

// The pointer only selects the overload and is not read, so null will do. The static record is
// built once, on the first call, and the returned reference stays valid.
const util::json::Record& json_record(const SettingsEntry*) {
  static const util::json::Record r{"SettingsEntry",
                                    {field<&SettingsEntry::Name>("n"),
                                     field<&SettingsEntry::Unit>("u", kOmit),
                                     field<&SettingsEntry::Desc1>("d1"),
                                     field<&SettingsEntry::Desc2>("d2", kOmit),
                                     field<&SettingsEntry::Value>("v"),
                                     field<&SettingsEntry::Default>("d", kOmit),
                                     field<&SettingsEntry::Source>("s", kOmit)}};
  return r;
}

const util::json::Record& json_record(const SettingsCategory*) {
  static const util::json::Record r{
      "SettingsCategory",
      {field<&SettingsCategory::Name>("n"), field<&SettingsCategory::Entries>("e")}};
  return r;
}

}  // namespace db
