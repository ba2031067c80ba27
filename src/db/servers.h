// Records of the server lists and server pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "statora/model.h"
#include "util/json/binding.h"

namespace db {

// One server in a list; embedded in the server pages as JSON.
struct ServerInfo {
  std::string Name;
  std::string Slug;        // the name of an own server, the share identifier of a shared one
  int64_t LastReport = 0;  // Unix seconds; the zero time's when none was stored
  int64_t Problems = 0;
  int64_t Shares = 0;  // shares of an own server; 0 for a shared one
  bool operator==(const ServerInfo&) const = default;
};

struct SharedServerInfo {
  std::string Name;
  std::string Slug;  // the share identifier
  bool operator==(const SharedServerInfo&) const = default;
};

struct ServerAndUserInfo {
  std::shared_ptr<statora::Model> Report;  // the latest report; empty when none is stored
  std::vector<std::string> Servers;        // the user's own servers
  std::vector<SharedServerInfo> SharedServers;
  int64_t Problems = 0;
  int64_t AccountType = 0;
};

// Unix seconds of the zero time, shown for a server without a report time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

const util::json::Record& json_record(const ServerInfo*);
const util::json::Record& json_record(const SharedServerInfo*);

}  // namespace db
