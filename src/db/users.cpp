// User accounts: creation, lookups, profile, password reset, e-mail
// verification and deletion.
#include "db/maindb.h"

namespace db {

bool isUniqueViolation(const util::Error& err) { return err.failed() && err.code() == "23505"; }

util::Result<int64_t> MainDB::UserAdd(const std::string& name, const std::string& email,
                                      const std::string& company, const std::string& password,
                                      const std::string& apikey, const std::string& verifySlug) {
  return inTx<int64_t>(*dal_, true, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, Stmt::userAdd, {name, email, company, password, apikey, verifySlug});
    if (!row) {
      if (isUniqueViolation(row.error())) return util::Error(ErrEmailExists);
      return row.error();
    }
    return std::get<0>(*row);
  });
}

util::Result<int64_t> MainDB::UserAddByInvite(const std::string& name, const std::string& email,
                                              const std::string& company, const std::string& password,
                                              const std::string& inviteSlug, const std::string& verifySlug) {
  return inTx<int64_t>(*dal_, true, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, Stmt::userAddByInvite, {name, email, company, password, verifySlug});
    if (!row) {
      if (isUniqueViolation(row.error())) return util::Error(ErrEmailExists);
      return row.error();
    }
    if (util::Error err = dql_->execOne(tx, Stmt::inviteAccept, {inviteSlug})) return err;
    return std::get<0>(*row);
  });
}

util::Result<Invitation> MainDB::InviteInfo(const std::string& inviteSlug) {
  return inTx<Invitation>(*dal_, false, [&](Tx& tx) -> util::Result<Invitation> {
    auto row = dql_->queryRow<std::string, std::string>(tx, Stmt::inviteInfo, {inviteSlug});
    if (!row) return row.error();
    auto& [email, owner] = *row;
    return Invitation{std::move(email), std::move(owner)};
  });
}

util::Result<UserLogin> MainDB::UserGet(const std::string& email) {
  return inTx<UserLogin>(*dal_, false, [&](Tx& tx) -> util::Result<UserLogin> {
    auto row = dql_->queryRow<int64_t, std::string>(tx, Stmt::userGet, {email});
    if (!row) return row.error();
    auto& [id, password] = *row;
    return UserLogin{id, std::move(password)};
  });
}

util::Result<std::string> MainDB::UserGetEncoded(int64_t uid) {
  return inTx<std::string>(*dal_, false, [&](Tx& tx) -> util::Result<std::string> {
    auto row = dql_->queryRow<std::string>(tx, Stmt::userGetEncoded, {uid});
    if (!row) return row.error();
    return std::move(std::get<0>(*row));
  });
}

util::Error MainDB::UserUpdatePassword(int64_t uid, const std::string& password) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::userUpdatePassword, {uid, password}); });
}

util::Error MainDB::UserUpdateAPIKey(int64_t uid, const std::string& apikey) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::userUpdateAPIKey, {uid, apikey}); });
}

util::Result<UserProfile> readProfile(const MainDQL& dql, Tx& tx, int64_t uid) {
  auto row = dql.queryRow<std::string, std::string, std::string, std::string, bool, std::optional<TimePoint>,
                          std::optional<std::string>, int64_t>(tx, Stmt::userGetProfile, {uid});
  if (!row) return row.error();
  auto& [email, name, company, apikey, weekly, verifiedAt, verifySlug, accountType] = *row;
  UserProfile p;
  p.Email = std::move(email);
  p.Name = std::move(name);
  p.Company = std::move(company);
  p.APIKey = std::move(apikey);
  p.WeeklyUpdate = weekly;
  p.EmailVerifiedAt = verifiedAt;
  p.EmailVerifySlug = verifySlug.value_or("");
  p.AccountType = accountType;
  return p;
}

util::Result<UserProfile> MainDB::UserGetProfile(int64_t uid) {
  return inTx<UserProfile>(*dal_, false, [&](Tx& tx) { return readProfile(*dql_, tx, uid); });
}

util::Error MainDB::UserUpdateProfile(int64_t uid, const std::string& name, const std::string& company,
                                      bool weekly) {
  return dal_->Update(
      [&](Tx& tx) { return dql_->execOne(tx, Stmt::userUpdateProfile, {uid, name, company, weekly}); });
}

util::Result<bool> MainDB::UserUpdateResetSlug(const std::string& email, const std::string& slug) {
  util::Error err =
      dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::userUpdateRestSlug, {email, slug}); });
  if (err.is(ErrUnexpectedRowCount)) return false;
  if (err) return err;
  return true;
}

util::Result<std::string> MainDB::UserGetResetSlug(const std::string& slug, TimePoint notBefore) {
  return inTx<std::string>(*dal_, false, [&](Tx& tx) -> util::Result<std::string> {
    auto row = dql_->queryRow<std::string>(tx, Stmt::userGetResetSlug, {slug, notBefore});
    if (!row) return row.error();
    return std::move(std::get<0>(*row));
  });
}

util::Result<bool> MainDB::UserResetPass(const std::string& slug, const std::string& password) {
  util::Error err =
      dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::userResetPass, {slug, password}); });
  if (err.is(ErrUnexpectedRowCount)) return false;
  if (err) return err;
  return true;
}

util::Error MainDB::UserSetEmailVerifySlug(int64_t uid, const std::string& slug) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::userSetEmailVerifySlug, {uid, slug}); });
}

util::Error MainDB::UserSetEmailVerified(const std::string& slug) {
  return dal_->Update([&](Tx& tx) { return dql_->execOne(tx, Stmt::userSetEmailVerified, {slug}); });
}

util::Result<int64_t> MainDB::UserGetAccountType(int64_t uid) {
  return inTx<int64_t>(*dal_, false, [&](Tx& tx) -> util::Result<int64_t> {
    auto row = dql_->queryRow<int64_t>(tx, Stmt::userGetAccountType, {uid});
    if (!row) return row.error();
    return std::get<0>(*row);
  });
}

util::Error MainDB::UserDelete(int64_t uid) {
  return dal_->Update([&](Tx& tx) {
    if (util::Error err = dql_->exec(tx, Stmt::sharedServerUserDelete, {uid})) return err;
    return dql_->execOne(tx, Stmt::userDelete, {uid});
  });
}

}  // namespace db
