// Event details: a map from text keys to JSON values, and its JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace db {

class EventValue;
using EventList = std::vector<EventValue>;
// Keys in ascending byte order (std::string compares as unsigned bytes).
using EventMap = std::map<std::string, EventValue, std::less<>>;

// One JSON value of an event's details: null, boolean, integer, number, text,
// list or map.
class EventValue {
 public:
  using Data = std::variant<std::nullptr_t, bool, int64_t, double, std::string, EventList, EventMap>;

  EventValue() : v_(nullptr) {}
  EventValue(std::nullptr_t) : v_(nullptr) {}  // NOLINT
  EventValue(bool b) : v_(b) {}  // NOLINT
  EventValue(int v) : v_(int64_t{v}) {}  // NOLINT
  EventValue(long v) : v_(int64_t{v}) {}  // NOLINT
  EventValue(long long v) : v_(int64_t{v}) {}  // NOLINT
  EventValue(unsigned v) : v_(int64_t{v}) {}  // NOLINT
  EventValue(double v) : v_(v) {}  // NOLINT
  EventValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  EventValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  EventValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  EventValue(EventList l) : v_(std::move(l)) {}  // NOLINT
  EventValue(EventMap m) : v_(std::move(m)) {}  // NOLINT

  const Data& data() const { return v_; }
  Data& data() { return v_; }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T& get() const { return std::get<T>(v_); }

  friend bool operator==(const EventValue& a, const EventValue& b) { return a.v_ == b.v_; }

 private:
  Data v_;
};

// The details of one event; the key "type" holds the event type.
using EventInfo = EventMap;

// Compact JSON object with keys in ascending byte order and HTML-safe string
// escapes. A number that is not finite has no JSON form and fails.
util::Result<std::string> EncodeEventJSON(const EventInfo& info);

}  // namespace db
