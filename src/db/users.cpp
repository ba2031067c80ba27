// User accounts: creation, lookups, profile, password reset, e-mail
// verification and deletion.
#include "db/users.h"

#include "db/sharing.h"

namespace db {

namespace {
StatementGroup stmts;
}  // namespace

namespace stmt {
using namespace stmtdef;
// Statements here that bind a password use L::Bare with an empty parameter list; the others use
// L::Pairs and name each parameter. It inserts but runs as F::QueryRow, because RETURNING hands
// back the new id.
Stmt userAdd = stmts.add(
    {"userAdd", F::QueryRow,
     "INSERT INTO users (name, email, company, password, apikey, email_verify_slug) VALUES ($1, $2, $3, "
     "$4, $5, $6) RETURNING id",
     L::Bare, {}});
// Differs from userAdd in three ways: the account type is fixed at 2, no API key is set, and the
// address counts as verified at once, so shares to it open without a further step. The
// verification slug is stored all the same.
Stmt userAddByInvite = stmts.add(
    {"userAddByInvite", F::QueryRow,
     "INSERT INTO users (name, email, company, password, account_type, email_verify_slug, "
     "email_verified_at) VALUES ($1, $2, $3, $4, 2, $5, now()) RETURNING id",
     L::Bare, {}});
Stmt userUpdateProfile = stmts.add(
    {"userUpdateProfile", F::ExecOne, "UPDATE users SET name=$2, company=$3, weekly_update=$4 WHERE id=$1",
     L::Pairs, {{"id"}, {"name"}, {"company"}, {"weekly"}}});
Stmt userUpdatePassword = stmts.add(
    {"userUpdatePassword", F::ExecOne, "UPDATE users SET password=$2 WHERE id=$1", L::Bare, {}});
Stmt userUpdateAPIKey = stmts.add(
    {"userUpdateAPIKey", F::ExecOne, "UPDATE users SET apikey=$2 WHERE id=$1", L::Pairs,
     {{"id"}, M("apikey")}});
Stmt userGet = stmts.add(
    {"userGet", F::QueryRow, "SELECT id, password FROM users WHERE email=$1", L::Pairs, {{"email"}}});
// An account holds one reset slug, so a new request replaces the earlier one and restarts its age.
Stmt userUpdateRestSlug = stmts.add(
    {"userUpdateRestSlug", F::ExecOne, "UPDATE users SET reset_slug=$2, reset_slug_gen=now() WHERE email=$1",
     L::Pairs, {{"email"}, M("slug")}});
// The comparison is strict: a slug made exactly at the given time no longer counts.
Stmt userGetResetSlug = stmts.add(
    {"userGetResetSlug", F::QueryRow, "SELECT email FROM users WHERE reset_slug=$1 AND reset_slug_gen > $2",
     L::Pairs, {M("slug"), {"after"}}});
// Clearing the slug in the same UPDATE makes it work once; a second try matches no row, which
// UserResetPass reports as false.
Stmt userResetPass = stmts.add(
    {"userResetPass", F::ExecOne, "UPDATE users SET password=$2, reset_slug=NULL WHERE reset_slug=$1",
     L::Bare, {}});
// The key may be NULL, as for accounts made by invitation, and COALESCE lets readProfile read it
// as a plain string. The verification time and slug stay nullable and are read as optionals.
Stmt userGetProfile = stmts.add(
    {"userGetProfile", F::QueryRow,
     "SELECT email, name, company, COALESCE(apikey, ''), weekly_update, email_verified_at, "
     "email_verify_slug, account_type FROM users WHERE id=$1",
     L::Pairs, {{"userID"}}});
Stmt userGetEncoded = stmts.add(
    {"userGetEncoded", F::QueryRow, "SELECT password FROM users WHERE id=$1", L::Pairs, {{"userID"}}});
Stmt userDelete = stmts.add({"userDelete", F::ExecOne, "DELETE FROM users WHERE id=$1", L::Pairs, {{"userID"}}});
Stmt userSetEmailVerifySlug = stmts.add(
    {"userSetEmailVerifySlug", F::ExecOne, "UPDATE users SET email_verify_slug=$2 WHERE id=$1", L::Pairs,
     {{"id"}, M("slug")}});
// Leaves the slug in place, so using it again still matches the account and only renews the time.
Stmt userSetEmailVerified = stmts.add(
    {"userSetEmailVerified", F::ExecOne, "UPDATE users SET email_verified_at=now() WHERE email_verify_slug=$1",
     L::Pairs, {M("slug")}});
Stmt userGetAccountType = stmts.add(
    {"userGetAccountType", F::QueryRow, "SELECT account_type FROM users WHERE id=$1", L::Pairs,
     {{"userID"}}});
// u is the owner of the shared server, that is the inviting user. Once accepted_at is set, the
// invitation is no longer found.
Stmt inviteInfo = stmts.add(
    {"inviteInfo", F::QueryRow,
     "SELECT ss.receiver_email, u.name FROM server_shares ss JOIN servers s ON ss.server_id = s.id JOIN "
     "users u ON s.user_id = u.id WHERE ss.invite_slug=$1 AND ss.accepted_at IS NULL",
     L::Pairs, {M("inviteSlug")}});
Stmt inviteAccept = stmts.add(
    {"inviteAccept", F::ExecOne, "UPDATE server_shares SET accepted_at=now() WHERE invite_slug=$1", L::Pairs,
     {M("inviteSlug")}});
// F::Exec, because a user who has received no shares is a normal case.
Stmt sharedServerUserDelete = stmts.add(
    {"sharedServerUserDelete", F::Exec,
     "DELETE FROM server_shares WHERE receiver_email=" VANTREL_SQL_VERIFIED_EMAIL("$1"), L::Pairs,
     {{"userID"}}});
}  // namespace stmt

const StatementGroup& userStatements() { return stmts; }

// 23505 is PostgreSQL's SQLSTATE for a unique violation. UserAdd and UserAddByInvite use it to
// turn a failed insert into ErrEmailExists.
bool isUniqueViolation(const util::Error& err) { return !err.ok() && err.code() == "23505"; }

util::Result<int64_t> UserDB::UserAdd(const std::string& name, const std::string& email,
                                      const std::string& company, const std::string& password,
                                      const std::string& apikey, const std::string& verifySlug) {
  // Needs a write transaction although it calls queryRow, since the statement is an INSERT.
  return inTx<int64_t>(*dal_, true, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, stmt::userAdd, {name, email, company, password, apikey, verifySlug});
    if (!row) {
      if (isUniqueViolation(row.error())) return util::Error(ErrEmailExists);
      return row.error();
    }
    return std::get<0>(*row);
  });
}

util::Result<int64_t> UserDB::UserAddByInvite(const std::string& name, const std::string& email,
                                              const std::string& company, const std::string& password,
                                              const std::string& inviteSlug, const std::string& verifySlug) {
  return inTx<int64_t>(*dal_, true, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, stmt::userAddByInvite, {name, email, company, password, verifySlug});
    if (!row) {
      if (isUniqueViolation(row.error())) return util::Error(ErrEmailExists);
      return row.error();
    }
    // Shares the transaction with the insert above, so account and acceptance belong together: a
    // slug that matches no share makes the whole call fail, even though the account row was
    // already inserted.
    if (util::Error err = dql_->execOne(tx, stmt::inviteAccept, {inviteSlug}); !err.ok()) return err;
    return std::get<0>(*row);
  });
}

util::Result<Invitation> UserDB::InviteInfo(const std::string& inviteSlug) {
  return inTx<Invitation>(*dal_, false, [&](Tx& tx) -> util::Result<Invitation> {
    auto row = dql_->queryRow<std::string, std::string>(tx, stmt::inviteInfo, {inviteSlug});
    if (!row) return row.error();
    auto& [email, owner] = *row;
    return Invitation{std::move(email), std::move(owner)};
  });
}

// Hands out the password column as stored, along with the id; comparing it with what the user
// typed is left to the caller. An unknown address gives ErrNoRows.
util::Result<UserLogin> UserDB::UserGet(const std::string& email) {
  return inTx<UserLogin>(*dal_, false, [&](Tx& tx) -> util::Result<UserLogin> {
    auto row = dql_->queryRow<int64_t, std::string>(tx, stmt::userGet, {email});
    if (!row) return row.error();
    auto& [id, password] = *row;
    return UserLogin{id, std::move(password)};
  });
}

util::Result<std::string> UserDB::UserGetEncoded(int64_t uid) {
  return inTx<std::string>(*dal_, false, [&](Tx& tx) -> util::Result<std::string> {
    auto row = dql_->queryRow<std::string>(tx, stmt::userGetEncoded, {uid});
    if (!row) return row.error();
    return std::move(std::get<0>(*row));
  });
}

util::Error UserDB::UserUpdatePassword(int64_t uid, const std::string& password) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::userUpdatePassword, {uid, password}); });
}

util::Error UserDB::UserUpdateAPIKey(int64_t uid, const std::string& apikey) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::userUpdateAPIKey, {uid, apikey}); });
}

// Works in the caller's transaction, so ShareServer can read the owner's profile in the middle of
// its own; UserGetProfile wraps it in a read transaction for other callers.
util::Result<UserProfile> readProfile(const MainDQL& dql, Tx& tx, int64_t uid) {
  // The eight types follow the column order of userGetProfile. The first four are all strings, so
  // a changed order there would compile and silently mix up the fields.
  auto row = dql.queryRow<std::string, std::string, std::string, std::string, bool, std::optional<TimePoint>,
                          std::optional<std::string>, int64_t>(tx, stmt::userGetProfile, {uid});
  if (!row) return row.error();
  auto& [email, name, company, apikey, weekly, verifiedAt, verifySlug, accountType] = *row;
  UserProfile p;
  p.Email = std::move(email);
  p.Name = std::move(name);
  p.Company = std::move(company);
  p.APIKey = std::move(apikey);
  p.WeeklyUpdate = weekly;
  // Stays an optional: no value means that the address is not verified. The slug below loses that
  // distinction, a missing one becoming empty.
  p.EmailVerifiedAt = verifiedAt;
  p.EmailVerifySlug = verifySlug.value_or("");
  p.AccountType = accountType;
  return p;
}

util::Result<UserProfile> UserDB::UserGetProfile(int64_t uid) {
  return inTx<UserProfile>(*dal_, false, [&](Tx& tx) { return readProfile(*dql_, tx, uid); });
}

util::Error UserDB::UserUpdateProfile(int64_t uid, const std::string& name, const std::string& company,
                                      bool weekly) {
  return dal_->Update(
      [&](Tx& tx) { return dql_->execOne(tx, stmt::userUpdateProfile, {uid, name, company, weekly}); });
}

// Sets the slug by address and tells whether an account has that address. The row count is the
// test, so no lookup is needed first.
util::Result<bool> UserDB::UserUpdateResetSlug(const std::string& email, const std::string& slug) {
  util::Error err =
      dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::userUpdateRestSlug, {email, slug}); });
  // No row matched, so the address is unknown: an ordinary answer, not a failure. This must come
  // before the general check, which would pass it on as an error.
  if (err.is(ErrUnexpectedRowCount)) return false;
  if (!err.ok()) return err;
  return true;
}

// Gives the address of the account that holds the slug. A slug that is unknown, already used,
// replaced or too old gives ErrNoRows, with nothing to tell these cases apart.
util::Result<std::string> UserDB::UserGetResetSlug(const std::string& slug, TimePoint notBefore) {
  return inTx<std::string>(*dal_, false, [&](Tx& tx) -> util::Result<std::string> {
    auto row = dql_->queryRow<std::string>(tx, stmt::userGetResetSlug, {slug, notBefore});
    if (!row) return row.error();
    return std::move(std::get<0>(*row));
  });
}

// False means that no account holds the slug, for instance because it was used before; an error
// means that the database call itself failed.
util::Result<bool> UserDB::UserResetPass(const std::string& slug, const std::string& password) {
  util::Error err =
      dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::userResetPass, {slug, password}); });
  if (err.is(ErrUnexpectedRowCount)) return false;
  if (!err.ok()) return err;
  return true;
}

util::Error UserDB::UserSetEmailVerifySlug(int64_t uid, const std::string& slug) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::userSetEmailVerifySlug, {uid, slug}); });
}

// Finds the account by the slug alone, without a user id, so it needs no login. A slug that
// matches no account fails the one-row check.
util::Error UserDB::UserSetEmailVerified(const std::string& slug) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, stmt::userSetEmailVerified, {slug}); });
}

util::Result<int64_t> UserDB::UserGetAccountType(int64_t uid) {
  return inTx<int64_t>(*dal_, false, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, stmt::userGetAccountType, {uid});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
}

util::Error UserDB::UserDelete(int64_t uid) {
  return dal_->Update([&](Tx& tx) {
    // Must run before the user's row is deleted: the statement finds the address through that row,
    // and afterwards it would match nothing. For an unverified address the lookup gives NULL, so
    // shares sent to it stay.
    if (util::Error err = dql_->exec(tx, stmt::sharedServerUserDelete, {uid}); !err.ok()) return err;
    // An unknown uid passes the step above without effect and fails here, where exactly one row is
    // required.
    return dql_->execOne(tx, stmt::userDelete, {uid});
  });
}

}  // namespace db
