// InfluxDB 1.x line protocol: points, batches and the UDP and HTTP clients
// that write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/metrics/point.h"
#include "util/result.h"

namespace util::metrics {

// One point in line protocol, kept in parts so that a point too large for a
// datagram can be split by fields.
struct LinePoint {
  std::string key;                  // escaped measurement and tags (sorted)
  std::vector<std::string> fields;  // escaped "name=value", sorted by name
  int64_t ns = 0;                   // Unix time in nanoseconds

  std::string String() const;  // one line, without the newline
  // Pieces with the same key and time, each at most maxSize bytes long when
  // possible (a single field may still exceed it).
  std::vector<LinePoint> Split(size_t maxSize) const;
};

// Builds a line-protocol point. Fails for a point without name or fields, a
// field without name, a float that is NaN or infinite, and names that the
// line protocol cannot carry (a line break, a trailing backslash, a backslash
// before a character that needs escaping). Tags with an empty key or value are
// left out.
Result<LinePoint> NewLinePoint(std::string_view name, const std::map<std::string, std::string>* tags,
                               const std::map<std::string, FieldValue>* fields, Time at);

struct BatchPointsConfig {
  std::string Database;
  std::string Precision;         // "" (nanoseconds), "ns", "n", "us", "u", "ms", "s", "m", "h"
  std::string RetentionPolicy;   // "" for the database's default
  std::string WriteConsistency;  // "" for the server's default
};

struct BatchPoints {
  BatchPointsConfig conf;
  std::vector<LinePoint> points;
};

// Fails for an unknown precision.
Result<BatchPoints> NewBatchPoints(BatchPointsConfig conf);

// A line-protocol client. Write is called from one thread at a time.
class LineClient {
 public:
  virtual ~LineClient() = default;
  virtual Error Write(const BatchPoints& bp) = 0;
  virtual void Close() = 0;
};

inline constexpr size_t kUDPPayloadSize = 512;

// UDP client for an address of the form host:port ("[::1]:port" for IPv6; an
// empty host means this machine). Every datagram carries at most payloadSize
// bytes; a line that cannot be made to fit is dropped and reported by Write.
Result<std::unique_ptr<LineClient>> NewUDPClient(std::string_view addr,
                                                 size_t payloadSize = kUDPPayloadSize);

inline constexpr std::chrono::milliseconds kHTTPTimeout{5000};

struct HTTPConfig {
  std::string Addr;  // server URL, "http://" or "https://"
  std::string Username;
  std::string Password;
  std::chrono::milliseconds Timeout = kHTTPTimeout;  // whole request, connection included
};

// HTTP client posting to <Addr>/write. Credentials are sent (basic) when
// Username is set. No proxy is used.
Result<std::unique_ptr<LineClient>> NewHTTPClient(const HTTPConfig& conf);

}  // namespace util::metrics
