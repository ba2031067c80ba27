// The InfluxDB 1.x server that scripts/test starts (VANTREL_TEST_INFLUX_HTTP,
// _UDP and _DB), queried over HTTP, and names for throwaway measurements and
// databases on it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http.h"

namespace testsupport {

// Empty fields when the tests run without a server.
struct InfluxServer {
  std::string http, udp, udpDB;
  bool ok() const { return !http.empty() && !udp.empty() && !udpDB.empty(); }
  static InfluxServer fromEnv() {
    auto get = [](const char* k) {
      const char* v = std::getenv(k);
      return std::string(v ? v : "");
    };
    return {get("VANTREL_TEST_INFLUX_HTTP"), get("VANTREL_TEST_INFLUX_UDP"), get("VANTREL_TEST_INFLUX_DB")};
  }

  nlohmann::json query(const std::string& db, const std::string& q) const {
    using testsupport::url_encode;
    auto res = db.empty() ? testsupport::http_request("POST", http + "/query", "q=" + url_encode(q),
                                                      {"Content-Type: application/x-www-form-urlencoded"})
                          : testsupport::http_request("GET", http + "/query?db=" + url_encode(db) +
                                                                 "&epoch=ns&q=" + url_encode(q));
    if (!res.error.empty()) throw std::runtime_error("query failed: " + res.error);
    return nlohmann::json::parse(res.body);
  }

  // The rows of one series as column name -> value maps.
  std::vector<std::map<std::string, nlohmann::json>> rows(const std::string& db, const std::string& q) const {
    auto j = query(db, q);
    std::vector<std::map<std::string, nlohmann::json>> out;
    const auto& r = j["results"][0];
    if (!r.contains("series")) return out;
    for (const auto& s : r["series"]) {
      for (const auto& vals : s["values"]) {
        std::map<std::string, nlohmann::json> row;
        for (size_t i = 0; i < s["columns"].size(); ++i)
          if (!vals[i].is_null()) row[s["columns"][i].get<std::string>()] = vals[i];
        out.push_back(row);
      }
    }
    return out;
  }
};

// A name no other test uses.
inline std::string uniqueName(const char* prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}_{}_{}_{}", prefix, getpid(), n++,
                     std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
}

// An InfluxQL identifier in double quotes.
inline std::string quoteIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace testsupport
