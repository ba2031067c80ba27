// A JSON document read without a record binding, for data whose arrays mix
// value types. Plain value; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;  // every number, as a 64-bit float
  std::string text;   // a String's text; a Number's JSON text (integers exactly)
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in document order
};

// Reads one JSON document; an error for anything that is not one.
Result<Value> Parse(std::string_view json);

}  // namespace util::json
