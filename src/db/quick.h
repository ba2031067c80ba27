// Records of quick views.
#pragma once

#include <string>

#include "db/pq.h"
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

}  // namespace db
