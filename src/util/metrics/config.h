// Settings of the InfluxDB metrics sender (table [InfluxDB]).
#pragma once

#include <string>

namespace util::metrics {

struct InfluxDBConfig {
  std::string Addr;  // host:port for UDP, or an http(s) URL; empty: metrics off
  std::string Username;
  std::string Password;
  std::string Database;
  bool Debug = false;  // log write, batch and point errors
  bool operator==(const InfluxDBConfig&) const = default;
};

}  // namespace util::metrics
