/*
 * Checks event recording, site configuration and the settings catalogue against a live PostgreSQL
 * database. ReportEvent stores a row in event_log and publishes the same JSON on a channel within
 * one transaction, and the tests watch both ends, with a listening connection and with SQL. Its
 * failures are checked through the log and the missing row. The listener has to be open before the
 * event is reported, because PostgreSQL delivers notifications only to sessions that already
 * listen.
 */
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/pq.h"
#include "support/logcap.h"
#include "support/maindb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

class EventsTest : public testsupport::MainDBTest {
 protected:
  // A connection that listens on the event channel.
  std::unique_ptr<db::Conn> listener() {
    auto c = db::Conn::Open(dsn_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // EXPECT does not stop the function, so a null pointer tells the caller, which checks it with
    // ASSERT_TRUE before use.
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Listen("eventlog_notif").ok());
    return std::move(*c);
  }
  // The next payload, or "" when none arrives within the wait.
  static std::string next(db::Conn& c, std::chrono::milliseconds wait) {
    auto n = c.WaitNotification(wait);
    EXPECT_TRUE(n.ok()) << n.error().message();
    // An event's payload holds at least its type, so an empty string cannot be mistaken for one.
    if (!n.ok() || !n->has_value()) return "";
    EXPECT_EQ((*n)->channel, "eventlog_notif");
    return (*n)->payload;
  }
};

TEST_F(EventsTest, EmptyTypeIsStoredAndPublishedAsUnspecified) {
  auto l = listener();
  ASSERT_TRUE(l);
  // Even without details an object is stored, holding just the type.
  mdb_->ReportEvent("", nullptr);
  EXPECT_EQ(next(*l, 10s), "{\"type\":\"unspecified\"}");
  EXPECT_EQ(sqlValue("SELECT evtype FROM event_log"), "unspecified");
  // The column's text form has a space after the colon, which the published text lacks. That is
  // jsonb's own output style and no difference in content.
  EXPECT_EQ(sqlValue("SELECT evdata::text FROM event_log"), "{\"type\": \"unspecified\"}");
}

TEST_F(EventsTest, DetailsGainTheTypeAndAreSortedByKey) {
  auto l = listener();
  ASSERT_TRUE(l);
  db::EventInfo info;
  // A type given by the caller is overwritten by the event's type, as the check of info after the
  // call shows. The map is passed by pointer and changed in place.
  info["type"] = "caller's own";
  info["slug"] = "abc";
  info["ip"] = "127.0.0.1";
  info["Upper"] = db::EventList{1, true, nullptr};
  info["n"] = db::EventMap{{"z", 1.5}, {"a", "x<y"}};
  mdb_->ReportEvent("quickadd", &info);
  EXPECT_EQ(info.at("type"), db::EventValue("quickadd"));
  const std::string want =
      "{\"Upper\":[1,true,null],\"ip\":\"127.0.0.1\",\"n\":{\"a\":\"x\\u003cy\",\"z\":1.5},\"slug\":\"abc\","
      "\"type\":\"quickadd\"}";
  EXPECT_EQ(next(*l, 10s), want);
  EXPECT_EQ(sqlValue("SELECT evtype FROM event_log"), "quickadd");
  EXPECT_EQ(sqlValue("SELECT evdata = '" + want + "'::jsonb FROM event_log"), "t");
  EXPECT_EQ(sqlCount("event_log WHERE at > now() - interval '1 hour'"), 1);

  // The rvalue form records the same way.
  mdb_->ReportEvent("start", {{"pid", 42}});
  EXPECT_EQ(next(*l, 10s), "{\"pid\":42,\"type\":\"start\"}");
}

TEST_F(EventsTest, NotificationArrivesOnlyWhenTheRowCommits) {
  // A deferred trigger holds the commit on an advisory lock that the test
  // owns, so the event's transaction has run both statements but not
  // committed yet.
  sql("CREATE FUNCTION hold_commit() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_advisory_xact_lock(4242); RETURN NULL; END $$;"
      "CREATE CONSTRAINT TRIGGER hold_commit AFTER INSERT ON event_log "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION hold_commit()");
  auto holder = db::Conn::Open(dsn_);
  ASSERT_TRUE(holder.ok());
  // A session-level lock: it stays with this connection until the explicit unlock below, not just
  // until the statement ends.
  ASSERT_TRUE((*holder)->Query("SELECT pg_advisory_lock(4242)").ok());
  auto l = listener();
  ASSERT_TRUE(l);

  // ReportEvent blocks at its commit while the lock is held, so it needs a thread of its own.
  std::thread t([&] { mdb_->ReportEvent("user.login", {{"email", "a@b"}}); });
  // Wait until the event's transaction is at its commit.
  bool waiting = false;
  // Sleeps up to 3000 * 10 ms, about 30 seconds. An advisory lock that is asked for but not
  // granted is the trigger's, so both statements have run by then.
  for (int i = 0; i < 3000 && !waiting; i++) {
    waiting = sqlValue("SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND NOT granted") == "1";
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  // With the commit held back, neither the notification nor the row may be visible to others.
  EXPECT_EQ(next(*l, 300ms), "");
  EXPECT_EQ(sqlCount("event_log"), 0);

  // Must come before the join, which would otherwise wait for a commit that cannot happen.
  ASSERT_TRUE((*holder)->Query("SELECT pg_advisory_unlock(4242)").ok());
  t.join();
  EXPECT_EQ(next(*l, 10s), "{\"email\":\"a@b\",\"type\":\"user.login\"}");
  EXPECT_EQ(sqlCount("event_log"), 1);
}

TEST_F(EventsTest, RefusedNotificationLosesTheRowToo) {
  auto l = listener();
  ASSERT_TRUE(l);
  LogCapture log;
  // Above the server's notification payload limit (8000 bytes).
  mdb_->ReportEvent("big", {{"blob", std::string(9000, 'x')}});
  // The row had been inserted before the notification was refused, so a count of 0 shows that both
  // share one transaction.
  EXPECT_EQ(sqlCount("event_log"), 0);
  EXPECT_EQ(next(*l, 300ms), "");
  // The failure is logged twice: by the statement, with its arguments, and by ReportEvent, with
  // the server's reason.
  auto notify = log.with("db.MainDQL.notifyEvent: exec failed: evdata={\"blob\":\"xxx");
  EXPECT_EQ(notify.size(), 1u) << log.text();
  auto report = log.with("ReportEvent: ");
  ASSERT_EQ(report.size(), 1u) << log.text();
  EXPECT_NE(report[0].find("payload string too long"), std::string::npos) << report[0];
}

TEST_F(EventsTest, RefusedRowIsNotPublished) {
  // Refuses exactly this event type, so the insert fails on the server while the details are well
  // formed.
  sql("ALTER TABLE event_log ADD CONSTRAINT refuse CHECK (evtype <> 'refused')");
  auto l = listener();
  ASSERT_TRUE(l);
  LogCapture log;
  mdb_->ReportEvent("refused", nullptr);
  EXPECT_EQ(sqlCount("event_log"), 0);
  EXPECT_EQ(next(*l, 300ms), "");
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  // A result of 0 from rfind with position 0 means that the line starts with this text. The end of
  // the line is left open because it is the server's wording.
  EXPECT_EQ(lines[0].rfind("db.MainDQL.reportEvent: exec failed: evtype=refused evdata={\"type\":\"refused\"} "
                           "err=ERROR: new row for relation \"event_log\" violates check constraint",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("ReportEvent: ERROR: new row for relation", 0), 0u) << lines[1];
}

TEST_F(EventsTest, DetailsWithoutJSONFormAreNotRecorded) {
  auto l = listener();
  ASSERT_TRUE(l);
  LogCapture log;
  mdb_->ReportEvent("x", {{"v", std::nan("")}});
  // The single line shows that encoding failed before any statement was tried.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"ReportEvent: failed to marshal json: json: unsupported value: NaN"});
  EXPECT_EQ(sqlCount("event_log"), 0);
  EXPECT_EQ(next(*l, 300ms), "");
}

TEST_F(EventsTest, PruneRemovesRowsOlderThanTheDays) {
  auto n = mdb_->EventLogPrune(1);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0);

  // With a limit of one day, the rows of 25 hours and 3 days go, while those of 23 hours and of
  // now stay.
  sql("INSERT INTO event_log (at, evtype) VALUES (now() - interval '25 hours', 'old'), "
      "(now() - interval '3 days', 'older'), (now() - interval '23 hours', 'young'), (now(), 'new')");
  n = mdb_->EventLogPrune(1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(sqlValue("SELECT string_agg(evtype, ',' ORDER BY evtype) FROM event_log"), "new,young");
  // The oldest row left is 23 hours old, so a limit of two days finds nothing to remove.
  n = mdb_->EventLogPrune(2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(EventsTest, SiteConfigSetAndGetAll) {
  auto all = mdb_->SiteConfigGetAll();
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_TRUE(all->empty());

  // The length is given because the value starts with a zero byte, which would otherwise end it at
  // once. The backslash sequence at the end must come back as four plain characters and not be
  // read as an escape.
  const std::string secret("\x00\x01\xfe\xff secret \\x41", 16);
  ASSERT_TRUE(mdb_->SiteConfigSet(1, "first").ok());
  ASSERT_TRUE(mdb_->SiteConfigSet(7, "").ok());
  ASSERT_TRUE(mdb_->SiteConfigSet(1, secret).ok());  // replaces
  all = mdb_->SiteConfigGetAll();
  ASSERT_TRUE(all.ok());
  // Key 1 holds only its second value, and key 7 shows that an empty value is kept as an entry.
  EXPECT_EQ(*all, (db::SiteConfig{{1, secret}, {7, ""}}));
  EXPECT_EQ(sqlCount("site_config"), 2);
}

TEST_F(EventsTest, SiteConfigSetFailureMasksTheValue) {
  LogCapture log;
  // The largest smallint is 32767, so the server refuses the key. The log may name the key but not
  // the value.
  util::Error err = mdb_->SiteConfigSet(70000, "the-site-secret");  // beyond smallint
  ASSERT_FALSE(err.ok());
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("db.MainDQL.siteConfigSet: exec failed: key=70000 value=******** err=ERROR: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(log.text().find("the-site-secret"), std::string::npos);
}

TEST_F(EventsTest, SettingsCatalogueByVersion) {
  // A version the catalogue does not hold gives an empty list and no error.
  auto none = mdb_->GetSettingsInfo("9.2");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* version;
    size_t settings;
  } cases[] = {{"9.3", 231}, {"9.4", 239}, {"9.5", 247}, {"9.6", 261}, {"10", 269}, {"11", 293}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto cats = mdb_->GetSettingsInfo(c.version);
    ASSERT_TRUE(cats.ok()) << cats.error().message();
    size_t total = 0;
    std::set<std::string> seen;
    for (const auto& cat : *cats) {
      // Every category may appear once. A second appearance would mean that its settings were not
      // gathered into one group.
      EXPECT_TRUE(seen.insert(cat.Name).second) << "category split: " << cat.Name;
      ASSERT_FALSE(cat.Entries.empty());
      total += cat.Entries.size();
      for (const auto& e : cat.Entries) {
        EXPECT_FALSE(e.Desc1.empty()) << e.Name;
        // The catalogue describes settings in general, so the fields for a server's actual values
        // stay empty.
        EXPECT_TRUE(e.Value.empty() && e.Default.empty() && e.Source.empty());
      }
    }
    EXPECT_EQ(total, c.settings);
    // Categories come in the database's order of category names, and so do
    // the names within each category.
    std::string order = sqlValue(
        std::string("SELECT string_agg(category || '/' || name, '|' ORDER BY category, name) FROM settings_info "
                    "WHERE pgversion='") +
        c.version + "'");
    // Builds the same category/name list as the query above, joined by |. Taking the order from
    // the database avoids assuming that its collation sorts by bytes.
    std::string got;
    for (const auto& cat : *cats)
      for (const auto& e : cat.Entries) got += (got.empty() ? "" : "|") + cat.Name + "/" + e.Name;
    EXPECT_EQ(got, order);
  }

  // A setting with a unit and one without (empty text in 9.3, NULL in 11).
  for (const char* v : {"9.3", "11"}) {
    auto cats = mdb_->GetSettingsInfo(v);
    ASSERT_TRUE(cats.ok());
    // These point into cats, so they are good only within this round of the loop.
    const db::SettingsEntry* naptime = nullptr;
    const db::SettingsEntry* fsync = nullptr;
    for (const auto& cat : *cats)
      for (const auto& e : cat.Entries) {
        if (e.Name == "autovacuum_naptime") naptime = &e;
        if (e.Name == "fsync") fsync = &e;
      }
    ASSERT_TRUE(naptime && fsync) << v;
    EXPECT_EQ(naptime->Unit, "s");
    EXPECT_EQ(fsync->Unit, "");
    auto json = util::json::Encode(*fsync);
    // An empty unit is left out of the JSON, but an empty value is still written.
    EXPECT_EQ(json.find("\"u\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"v\":\"\""), std::string::npos) << json;
  }
}

}  // namespace
