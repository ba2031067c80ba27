// What every storage domain works on: the access layer, the statement
// registry, the metrics storer and the runner of storage's background work.
// MainDB owns them once; each domain's
// part of MainDB (QuickDB, UserDB, ...) derives from StorageCore virtually
// and reaches them through it. Domains are safe across threads as the DAL
// is: every method runs its own transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/dal.h"
#include "db/maindql.h"
#include "statora/model.h"
#include "util/metrics/point.h"

namespace db {

class StorageCore {
 public:
  StorageCore(const StorageCore&) = delete;
  StorageCore& operator=(const StorageCore&) = delete;

  DAL& dal() { return *dal_; }
  const MainDQL& dql() const { return *dql_; }
  const util::metrics::StorerPtr& ms() const { return ms_; }

  // Runs the background work of storage (the lock-information file after
  // each stored report); set once at start-up, before any report. Without
  // one the work runs on the calling thread.
  using TaskRunner = std::function<void(std::function<void()>)>;
  void SetTaskRunner(TaskRunner run) { runTask_ = std::move(run); }

 protected:
  StorageCore() = default;
  ~StorageCore() = default;

  // Writes the lock-information file of a report just stored, through the
  // task runner (lockinfo.cpp).
  void startLockInfoTask(std::shared_ptr<const statora::Model> report, int64_t serverID);

  std::unique_ptr<DAL> dal_;
  std::unique_ptr<MainDQL> dql_;
  util::metrics::StorerPtr ms_;
  std::string lockInfoDir_;  // where the lock-information files go
  TaskRunner runTask_;
};

}  // namespace db
