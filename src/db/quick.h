// Quick views: their records and their part of MainDB.
#pragma once

#include <string>

#include "db/pq.h"
#include "db/storage.h"
#include "statora/model.h"

namespace db {

// The name of a new quick view and its deletion code.
struct QuickKeys {
  std::string Slug;
  std::string Code;
};

struct QuickView {
  statora::Model Report;
  TimePoint ValidUntil{};
};

// The quick views: one report for 24 hours under a random slug.
class QuickDB : public virtual StorageCore {
 public:
  // Stores the report (absent: "no data to insert"); gives slug and code.
  util::Result<QuickKeys> QuickInsert(const statora::Model* report);
  // A quick view that is still valid; ErrNoRows when there is none.
  util::Result<QuickView> QuickGet(const std::string& slug);
  // Deletes a valid quick view; true ("bad") when slug and code name none.
  util::Result<bool> QuickDelete(const std::string& slug, const std::string& code);
  // Deletes the expired quick views; gives their number.
  util::Result<int64_t> QuickReap();
};

}  // namespace db
