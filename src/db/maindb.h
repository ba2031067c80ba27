// MainDB: the storage facade of the daemon, over a DAL and its MainDQL.
// Each domain declares its methods in its own header, as a part of MainDB
// (quick.h, events.h, users.h, servers.h, sessions.h, sharing.h, alerts.h,
// analyses.h, facts.h, lockinfo.h); MainDB joins them and owns what they share
// (storage.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/alerts.h"
#include "db/analyses.h"
#include "db/dal.h"
#include "db/events.h"
#include "db/facts.h"
#include "db/lockinfo.h"
#include "db/maindql.h"
#include "db/quick.h"
#include "db/servers.h"
#include "db/sessions.h"
#include "db/sharing.h"
#include "db/storage.h"
#include "db/users.h"
#include "statora/model.h"
#include "util/metrics/point.h"

namespace db {

class MainDB : public QuickDB,
               public EventDB,
               public UserDB,
               public ServerDB,
               public SessionDB,
               public SharingDB,
               public AlertDB,
               public virtual AnalysisDB,
               public FactsDB,
               public LockInfoDB {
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
};

std::shared_ptr<MainDB> NewMainDB(std::string dsn, util::metrics::StorerPtr ms);

}  // namespace db
