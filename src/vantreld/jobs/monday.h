// The weekly account-statistics mail: every user who wants it and whose
// facts give at least three sentences gets one HTML mail; a test run sends
// every mail to one configured address instead.
//
// Thread safety: sendMondayMails runs on a scheduler run thread and blocks
// it until all mails are sent, one after another; it shares only the
// storage facade, the mail templates and the metrics storer, all safe for
// concurrent use. The sentence makers are pure.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/facts.h"
#include "util/config.h"
#include "util/metrics/point.h"
#include "util/template_dir.h"

namespace db {
class MainDB;
}

namespace vantreld::jobs {

// The settings a mail is sent with, read live for each mail.
struct MondaySettings {
  util::SMTPConfig smtp;
  std::string testTo;  // recipient of the test run; empty: the test run sends nothing
};

struct MondayEnv {
  std::string extURL;  // full external URL, ending in "/"
  std::shared_ptr<const util::TemplateDir> templates;
  std::function<MondaySettings()> settings;
  util::metrics::StorerPtr storer;  // nullptr: metrics off
};

// Gathers the facts of the window [from, to] (days relative to today),
// mails every user with three sentences and records "monday_mails".
void sendMondayMails(db::MainDB& db, const MondayEnv& env, int from, int to, bool test);

// text escaped for HTML inside a bold span coloured #2c9ab7.
std::string mmColor(std::string_view text);

// The sentence makers, in the order the mail uses them; each gives an HTML
// sentence or "".
using SentenceMaker = std::string (*)(const db::MondayMailInfo&);
std::string mmGetInactiveReplSlot(const db::MondayMailInfo& u);
std::string mmGetDeadlocks(const db::MondayMailInfo& u);
std::string mmGetDisabledTriggerCount(const db::MondayMailInfo& u);
std::string mmGetZeroScanIndexes(const db::MondayMailInfo& u);
std::string mmGetDBSize(const db::MondayMailInfo& u);
std::string mmGetBiggestTable(const db::MondayMailInfo& u);
std::string mmGetBiggestIndex(const db::MondayMailInfo& u);
inline constexpr SentenceMaker kSentenceMakers[] = {
    mmGetInactiveReplSlot, mmGetDeadlocks,    mmGetDisabledTriggerCount, mmGetZeroScanIndexes,
    mmGetDBSize,           mmGetBiggestTable, mmGetBiggestIndex,
};

}  // namespace vantreld::jobs
