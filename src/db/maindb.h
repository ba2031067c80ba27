// MainDB: the storage facade of the daemon, over a DAL and its MainDQL.
#pragma once

#include <memory>
#include <string>

#include "db/dal.h"
#include "db/maindql.h"
#include "util/metrics/point.h"

namespace db {

class MainDB {
 public:
  MainDB(std::string dsn, util::metrics::StorerPtr ms);
  ~MainDB();
  MainDB(const MainDB&) = delete;
  MainDB& operator=(const MainDB&) = delete;

  // Brings the schema up to date and prepares every statement.
  util::Error Init();
  // The pool, for work outside any transaction (VACUUM, ANALYZE).
  std::shared_ptr<Pool> RawDB() const { return dal_->DB(); }
  // Closes the statements and the pool; later work fails with an error.
  void Fini();

  DAL& dal() { return *dal_; }
  const MainDQL& dql() const { return *dql_; }
  const util::metrics::StorerPtr& ms() const { return ms_; }

 private:
  std::unique_ptr<DAL> dal_;
  std::unique_ptr<MainDQL> dql_;
  std::string dsn_;
  util::metrics::StorerPtr ms_;
};

std::shared_ptr<MainDB> NewMainDB(std::string dsn, util::metrics::StorerPtr ms);

}  // namespace db
