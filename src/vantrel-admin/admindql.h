// The tool's own statement layer: a small table of statements prepared on
// the pool at set-up. Used from the main thread only; the pool is shared
// with the caller, who closes it after Fini.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "util/result.h"

namespace admin {

using Time = std::chrono::system_clock::time_point;

// One quick view; true to go on.
using quickListCallback = std::function<bool(int64_t id, const std::string& slug,
                                             const std::string& data, Time validUntil,
                                             const std::string& code)>;
// One server with its owner; true to go on.
using serversListCallback =
    std::function<bool(int64_t id, const std::string& name, Time created,
                       std::optional<Time> lastReport, const std::string& userEmail,
                       const std::string& userName)>;

class AdminDQL {
 public:
  explicit AdminDQL(std::shared_ptr<db::Pool> pool) : db(std::move(pool)) {}
  // Prepares the statement table in order; the first failure is logged and
  // returned, and nothing stays prepared.
  util::Error Init();
  void Fini();

  util::Error quickList(db::Tx& tx, uint64_t limit, const quickListCallback& cb);
  util::Error serversList(db::Tx& tx, const serversListCallback& cb);

  std::shared_ptr<db::Pool> db;
  std::vector<std::string> stmts;  // statement names, index = table place
};

// The statement table, in order.
const std::vector<std::string>& adminStatements();

}  // namespace admin
