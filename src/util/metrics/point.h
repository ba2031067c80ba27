// Metric points and the Storer interface. A missing storer (nullptr) means
// metrics are off; every helper here accepts that and does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace util::metrics {

using FieldValue = std::variant<int64_t, double, bool, std::string>;
using Time = std::chrono::system_clock::time_point;

struct Point {
  Time At{};  // the zero time stands for the time of storing
  std::string Name;
  std::optional<std::map<std::string, std::string>> Tags;
  std::optional<std::map<std::string, FieldValue>> Fields;

  void AddTag(const std::string& key, std::string value);
  void AddField(const std::string& key, FieldValue value);
};

Point NewPoint(std::string name);

class Storer {
 public:
  virtual ~Storer() = default;
  // Hands the points over; may wait while the storer is busy.
  virtual void Store(std::vector<Point> points) = 0;
};

using StorerPtr = std::shared_ptr<Storer>;

void StoreOne(const StorerPtr& s, std::string name, const std::string& field, FieldValue value);
void Store(const StorerPtr& s, std::string name, std::map<std::string, FieldValue> fields);
void StoreOnePoint(const StorerPtr& s, Point p);

}  // namespace util::metrics
