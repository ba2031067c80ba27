// The change-alert kinds: the rule types of change alerts (1001 to 1011,
// validated with the alerting rules) and the kinds of object change that
// the role, table, index and tablespace comparisons report.
#pragma once

#include <cstdint>

namespace api::chalert {

enum Type : int64_t {
  PGVersion = 1001,
  SystemIdentifier = 1002,
  Timeline = 1003,
  Setting = 1004,
  Roles = 1005,
  Tables = 1006,
  Indexes = 1007,
  Tablespaces = 1008,
  TableSize = 1009,
  IndexSize = 1010,
  TablespaceSize = 1011,
};

inline constexpr int64_t kFirst = PGVersion;
inline constexpr int64_t kLast = TablespaceSize;

// What happened to one role, table, index or tablespace.
enum Change : int64_t {
  RoleAdded = 1,
  RoleChanged = 2,
  RoleRemoved = 3,
  TableAdded = 4,
  TableChanged = 5,
  TableRemoved = 6,
  IndexAdded = 7,
  IndexChanged = 8,
  IndexRemoved = 9,
  TablespaceAdded = 10,
  TablespaceChanged = 11,
  TablespaceRemoved = 12,
};

}  // namespace api::chalert
