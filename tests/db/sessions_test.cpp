/*
 * Runs the session calls of the main database against real tables. The fixture adds two users
 * before each test, so a lookup can be seen to lead to the right user and not just to some user.
 * Sessions come from SessionCreate or, where age matters, from direct SQL with a creation time in
 * the past. Failures are judged by error kind or SQLSTATE, and in two tests also by the captured
 * log lines.
 */
#include <gtest/gtest.h>

#include "support/logcap.h"
#include "support/maindb.h"

namespace {

using testsupport::LogCapture;

class SessionsTest : public testsupport::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself.
    if (IsSkipped() || HasFailure()) return;
    user1_ = addUser("a@example.com");
    user2_ = addUser("b@example.com");
  }
  // A session stored with its creation time moved into the past.
  void addAged(const std::string& id, int64_t user, const std::string& age) {
    ASSERT_EQ(testsupport::exec_sql(dsn_, "INSERT INTO sessions (id, user_id, created) VALUES ('" + id + "', " +
                                              std::to_string(user) + ", now() - interval '" + age + "')"),
              "");
  }

  int64_t user1_ = 0, user2_ = 0;
};

// Both ids have 22 letters and differ only in case, so a lookup that ignored case would mix up the
// two users.
const std::string kID1 = "abcdefghijklmnopqrstuv";
const std::string kID2 = "ABCDEFGHIJKLMNOPQRSTUV";

TEST_F(SessionsTest, CreateGetDelete) {
  ASSERT_TRUE(mdb_->SessionCreate(kID1, user1_).ok());
  ASSERT_TRUE(mdb_->SessionCreate(kID2, user2_).ok());
  auto got = mdb_->SessionGet(kID1);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, user1_);
  EXPECT_EQ(*mdb_->SessionGet(kID2), user2_);

  LogCapture log;
  auto none = mdb_->SessionGet("zzzzzzzzzzzzzzzzzzzzzz");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(db::ErrNoRows));
  // One failure line; the session id is masked.
  auto lines = log.with("db.MainDQL.sessionGet: query row failed: sessionID=");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].find("zzzz"), std::string::npos) << lines[0];

  ASSERT_TRUE(mdb_->SessionDelete(kID1).ok());
  EXPECT_TRUE(mdb_->SessionGet(kID1).error().is(db::ErrNoRows));
  EXPECT_EQ(*mdb_->SessionGet(kID2), user2_);
  // Deleting again, or an id never stored, is not an error.
  EXPECT_TRUE(mdb_->SessionDelete(kID1).ok());
  EXPECT_TRUE(mdb_->SessionDelete("neverstoredneverstored").ok());
}

TEST_F(SessionsTest, CreateFailuresStoreNothing) {
  ASSERT_TRUE(mdb_->SessionCreate(kID1, user1_).ok());
  LogCapture log;
  // The id is taken, so the unique key fails with 23505 and the row keeps its first user.
  auto dup = mdb_->SessionCreate(kID1, user2_);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.code(), "23505");
  EXPECT_EQ(*mdb_->SessionGet(kID1), user1_);

  // No user has this id, so the foreign key fails with 23503.
  auto noUser = mdb_->SessionCreate(kID2, 999999);
  ASSERT_FALSE(noUser.ok());
  EXPECT_EQ(noUser.code(), "23503");
  EXPECT_TRUE(mdb_->SessionGet(kID2).error().is(db::ErrNoRows));
  auto lines = log.with("db.MainDQL.sessionCreate: exec failed: id=");
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0].find(kID1), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("userID=999999 err="), std::string::npos) << lines[1];
}

TEST_F(SessionsTest, PruneByAge) {
  addAged("old31aaaaaaaaaaaaaaaaa", user1_, "31 days");
  addAged("new29aaaaaaaaaaaaaaaaa", user1_, "29 days");
  addAged("day2aaaaaaaaaaaaaaaaaa", user2_, "25 hours");
  addAged("hour23aaaaaaaaaaaaaaaa", user2_, "23 hours");
  // The limit is in days: with 30, the 31-day row goes and the 29-day row stays.
  auto n = mdb_->SessionPrune(30);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(mdb_->SessionGet("old31aaaaaaaaaaaaaaaaa").error().is(db::ErrNoRows));
  EXPECT_EQ(*mdb_->SessionGet("new29aaaaaaaaaaaaaaaaa"), user1_);
  EXPECT_EQ(*mdb_->SessionPrune(30), 0);

  // With 1, the 29-day and 25-hour rows go, and 23 hours is still inside the day.
  EXPECT_EQ(*mdb_->SessionPrune(1), 2);
  EXPECT_TRUE(mdb_->SessionGet("day2aaaaaaaaaaaaaaaaaa").error().is(db::ErrNoRows));
  EXPECT_EQ(*mdb_->SessionGet("hour23aaaaaaaaaaaaaaaa"), user2_);
}

TEST_F(SessionsTest, SessionsGoWithTheirUser) {
  ASSERT_TRUE(mdb_->SessionCreate(kID1, user1_).ok());
  ASSERT_TRUE(mdb_->SessionCreate(kID2, user2_).ok());
  // Plain SQL bypasses mdb_, so it is the database itself that removes the sessions.
  ASSERT_EQ(testsupport::exec_sql(dsn_, "DELETE FROM users WHERE id = " + std::to_string(user1_)), "");
  EXPECT_TRUE(mdb_->SessionGet(kID1).error().is(db::ErrNoRows));
  EXPECT_EQ(*mdb_->SessionGet(kID2), user2_);
}

}  // namespace
