/*
 * Builds and sends the weekly account mails, one user after another. sendMondayMails fetches the
 * facts of all users in one query, then runs the sentence makers over each user until three
 * sentences are found. These go with the account counts through mailData into the template, and
 * the result is mailed. Most sentence makers rest on largest, which picks the database with the
 * highest figure, and return an empty string when there is nothing worth telling. A failed render
 * or send skips that user, while a failed query ends the run.
 */
#include "vantreld/jobs/monday.h"

#include <chrono>
#include <vector>

#include "db/maindb.h"
#include "util/log.h"
#include "util/mail.h"
#include "vantreld/alerting/alerting.h"

namespace vantreld::jobs {

namespace {

using Clock = std::chrono::steady_clock;

// The largest figure of any database of the user's servers, with the name
// that names(server, database name, database) gives for it; the first one
// met wins a tie.
template <typename Figure, typename Name>
std::pair<int64_t, std::string> largest(const db::MondayMailInfo& u, Figure figure, Name name) {
  // Starting at 0 with a strict comparison means that zero and negative figures never win; if
  // nothing is above 0, the name stays empty too.
  int64_t best = 0;
  std::string at;
  for (const auto& [server, s] : u.ServerInfo) {
    for (const auto& [dbName, d] : s.DBInfo) {
      // With 3, 5 and 5 deadlocks the second database is kept, because the third is not greater.
      if (figure(d) > best) {
        best = figure(d);
        at = name(server, dbName, d);
      }
    }
  }
  return {best, at};
}

std::string dbName(const std::string& server, const std::string& db, const db::MondayMailDBInfo&) {
  return server + "." + db;
}

// A sentence about a count at one database, or "" when the largest is below 1.
template <typename Figure>
std::string countSentence(const db::MondayMailInfo& u, Figure figure, fmt::format_string<std::string, std::string> f) {
  // largest gives the plain name, such as "srv1.app"; mmColor escapes it once, when the sentence
  // is put together.
  auto [best, name] = largest(u, figure, dbName);
  if (best < 1) return "";
  return fmt::format(f, mmColor(name), mmColor(std::to_string(best)));
}

// A sentence about a size, or "" when the largest is below 1 byte.
template <typename Figure, typename Name>
std::string sizeSentence(const db::MondayMailInfo& u, Figure figure, Name name,
                         fmt::format_string<std::string, std::string> f) {
  // The caller supplies the naming, since a table or index needs a third part after server and
  // database.
  auto [best, at] = largest(u, figure, name);
  if (best < 1) return "";
  return fmt::format(f, mmColor(at), mmColor(fmtBytes(double(best))));
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

util::TemplateData mailData(const db::MondayMailInfo& u, const std::string& extURL,
                            const std::vector<std::string>& stats) {
  util::TemplateData d{util::TemplateData::type::object};
  d.set("name", u.UserName);
  d.set("email", u.UserEmail);
  d.set("serverCount", std::to_string(u.ServerInfo.size()));
  d.set("dbCount", std::to_string(u.DBCount));
  d.set("tableCount", std::to_string(u.TableCount));
  d.set("indexCount", std::to_string(u.IndexCount));
  d.set("schemaCount", std::to_string(u.SchemaCount));
  d.set("extURLFull", extURL);
  // at() throws when a sentence is missing, so callers must pass at least three; sendMondayMails
  // skips users with fewer.
  d.set("stat1", stats.at(0));
  d.set("stat2", stats.at(1));
  d.set("stat3", stats.at(2));
  return d;
}

}  // namespace

std::string mmColor(std::string_view text) {
  // Server, database and table names go into an HTML mail, so characters such as < and & have to
  // be escaped before the markup is added around them.
  return fmt::format("<span style=\"color: #2c9ab7\"><b>{}</b></span>", util::HTMLEscape(text));
}

// Reports the first server met that has such slots, not the one with the most; its siblings
// compare all databases.
std::string mmGetInactiveReplSlot(const db::MondayMailInfo& u) {
  for (const auto& [server, s] : u.ServerInfo) {
    if (!s.InactiveReplicationSlots.empty())
      return fmt::format("Server {} has {} inactive replication slots", mmColor(server),
                         mmColor(std::to_string(s.InactiveReplicationSlots.size())));
  }
  return "";
}

std::string mmGetDeadlocks(const db::MondayMailInfo& u) {
  return countSentence(u, [](const db::MondayMailDBInfo& d) { return d.DeadlocksDelta; }, "Database {} had {} deadlocks");
}

std::string mmGetDisabledTriggerCount(const db::MondayMailInfo& u) {
  return countSentence(u, [](const db::MondayMailDBInfo& d) { return d.DisabledTriggerCount; },
                       "Database {} has {} disabled triggers");
}

std::string mmGetZeroScanIndexes(const db::MondayMailInfo& u) {
  return countSentence(u, [](const db::MondayMailDBInfo& d) { return d.ZeroScanIndexes; },
                       "Database {} has {} indexes with no scans");
}

// Works on the change in size, so a database that shrank or stayed the same gives no sentence.
std::string mmGetDBSize(const db::MondayMailInfo& u) {
  return sizeSentence(u, [](const db::MondayMailDBInfo& d) { return d.SizeDelta; }, dbName,
                      "Size of database {} increased by {}");
}

std::string mmGetBiggestTable(const db::MondayMailInfo& u) {
  return sizeSentence(
      u, [](const db::MondayMailDBInfo& d) { return d.BiggestTableSize; },
      [](const std::string& server, const std::string& db, const db::MondayMailDBInfo& d) {
        return server + "." + db + "." + d.BiggestTableName;
      },
      "The biggest table is {} with size {}");
}

std::string mmGetBiggestIndex(const db::MondayMailInfo& u) {
  return sizeSentence(
      u, [](const db::MondayMailDBInfo& d) { return d.BiggestIndexSize; },
      [](const std::string& server, const std::string& db, const db::MondayMailDBInfo& d) {
        return server + "." + db + "." + d.BiggestIndexName;
      },
      "The biggest index is {} with size {}");
}

void sendMondayMails(db::MainDB& db, const MondayEnv& env, int from, int to, bool test) {
  // Checked before the query, so a test run without a recipient costs no database work and stores
  // no metric.
  if (test && env.settings().testTo.empty()) {
    VLOG("monday mails: test run without MondayMailTestTo, no mails sent");
    return;
  }
  auto t0 = Clock::now();
  auto infos = db.GetMondayMailInfo(from, to);
  auto t1 = Clock::now();
  if (!infos.ok()) {
    VLOG("monday mails: db failed: {}", infos.error());
    return;
  }

  int64_t sent = 0;
  for (const auto& u : *infos) {
    // An account without servers or databases has nothing to report and gets no mail.
    if (u.DBCount == 0 || u.ServerInfo.empty()) continue;
    std::vector<std::string> stats;
    // The order of kSentenceMakers is the priority: if the first, third, fifth and sixth makers
    // have something to say, the mail carries the first three of those and the sixth is not
    // called.
    for (SentenceMaker make : kSentenceMakers) {
      if (auto s = make(u); !s.empty()) stats.push_back(std::move(s));
      if (stats.size() == 3) break;
    }
    // The template data needs exactly three sentences, so a user with two gets no mail instead of
    // a partly filled one.
    if (stats.size() < 3) continue;

    // Missing templates become an ordinary render error, which is logged for each user who would
    // have had a mail.
    auto body = env.templates ? env.templates->Execute("mondaymail.html", mailData(u, env.extURL, stats))
                              : util::Result<std::string>(util::Error("no mail templates"));
    if (!body.ok()) {
      VLOG("monday mails: render failed: {}", body.error());
      continue;
    }
    // Read again for each mail, so changed SMTP settings take effect in the middle of a run; one
    // copy keeps server, login and test recipient consistent within a mail.
    const MondaySettings live = env.settings();
    std::string subject = "Vantrel Weekly Account Update";
    std::string rcpt = u.UserEmail;
    if (test) {
      // All test mails go to the same address, so the subject tells whose mail it would have been.
      subject += " - " + u.UserName + " - " + u.UserEmail;
      rcpt = live.testTo;
    }
    if (auto e = util::SendMail(live.smtp.Server, live.smtp.From, live.smtp.Username, live.smtp.Password, {rcpt},
                                {}, subject, *body); !e.ok()) {
      VLOG("monday mails: email failed: {}", e);
      continue;
    }
    // Counts the mails SendMail reported as sent; skipped users and failed sends are left out of
    // emails_count.
    ++sent;
  }

  auto t2 = Clock::now();
  // Recorded even when no mail was sent, with emails_count 0. The total includes the query time,
  // so rendering and sending took total_sec minus db_time_sec.
  util::metrics::Store(env.storer, "monday_mails",
                       {{"db_time_sec", secondsOf(t1 - t0)}, {"emails_count", sent}, {"total_sec", secondsOf(t2 - t0)}});
  VLOG("monday mails: sent {} mails in {}", sent, fmtDuration(t2 - t0));
}

}  // namespace vantreld::jobs
