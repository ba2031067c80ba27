/*
 * Writes single fields of a record as members of a JSON object and reads them back from a parsed
 * document. The writers append to a Writer whose object the caller has already opened, and refuse
 * text and numbers that would not survive the trip. For reading, with_record parses the bytes and
 * passes a Record to a callback, which calls the readers for one field after another.
 */
#include "util/json/gob.h"

#include <simdjson.h>

namespace util {

namespace gob {

namespace {

Error type_error(std::string_view name, std::string_view want) {
  return errorf("gob: field {}: value is not {}", name, want);
}

}  // namespace

class Record {
 public:
  explicit Record(simdjson::dom::object obj) : obj_(obj) {}
  // The field's value; false when the field is absent.
  bool find(std::string_view name, simdjson::dom::element& e) const {
    // Names must match in case. The first match wins, so {"a":1,"a":2} reads a as 1.
    return obj_.at_key(name).get(e) == simdjson::SUCCESS;
  }

 private:
  simdjson::dom::object obj_;
};

Error write_value(json::Writer& w, std::string_view name, const std::string& v) {
  if (!simdjson::validate_utf8(v.data(), v.size())) return errorf("gob: field {}: text is not valid UTF-8", name);
  w.field(name, v);
  return {};
}

Error write_value(json::Writer& w, std::string_view name, const std::vector<std::string>& v) {
  w.key(name);
  w.begin_array();
  for (const auto& s : v) {
    if (!simdjson::validate_utf8(s.data(), s.size())) return errorf("gob: field {}: text is not valid UTF-8", name);
    w.value(s);
  }
  w.end_array();
  return {};
}

Error write_value(json::Writer& w, std::string_view name, bool v) {
  w.field(name, v);
  return {};
}

Error write_value(json::Writer& w, std::string_view name, double v) {
  // v != v catches NaN. v - v is 0 for finite numbers but NaN for an infinity. Either would be
  // written as null, which the reader refuses as a number.
  if (v != v || v - v != 0) return errorf("gob: field {}: number is not finite", name);
  w.field(name, v);
  return {};
}

Error write_int(json::Writer& w, std::string_view name, int64_t v) {
  w.field(name, static_cast<long long>(v));
  return {};
}

Error write_uint(json::Writer& w, std::string_view name, uint64_t v) {
  w.field(name, static_cast<unsigned long long>(v));
  return {};
}

Error read_value(const Record& rec, std::string_view name, std::string& v) {
  simdjson::dom::element e;
  if (!rec.find(name, e)) return {};
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) return type_error(name, "a text");
  v = std::string(s);
  return {};
}

Error read_value(const Record& rec, std::string_view name, std::vector<std::string>& v) {
  simdjson::dom::element e;
  if (!rec.find(name, e)) return {};
  simdjson::dom::array arr;
  if (e.get(arr) != simdjson::SUCCESS) return type_error(name, "a list of texts");
  // Collected apart from v, so a bad item, as in ["a",1], leaves the old list whole.
  std::vector<std::string> out;
  for (simdjson::dom::element item : arr) {
    std::string_view s;
    if (item.get(s) != simdjson::SUCCESS) return type_error(name, "a list of texts");
    out.emplace_back(s);
  }
  v = std::move(out);
  return {};
}

Error read_value(const Record& rec, std::string_view name, bool& v) {
  simdjson::dom::element e;
  if (!rec.find(name, e)) return {};
  if (e.get(v) != simdjson::SUCCESS) return type_error(name, "a boolean");
  return {};
}

Error read_value(const Record& rec, std::string_view name, double& v) {
  simdjson::dom::element e;
  if (!rec.find(name, e)) return {};
  if (!e.is_number() || e.get(v) != simdjson::SUCCESS) return type_error(name, "a number");
  return {};
}

Error read_int(const Record& rec, std::string_view name, int64_t min, int64_t max, int64_t& v) {
  simdjson::dom::element e;
  if (!rec.find(name, e)) return {};
  int64_t x = 0;
  // A literal with a fraction part, even 5.0, is not an integer here. For an int8_t member the
  // caller passes -128 and 127, so 200 fails before it can be narrowed.
  if (e.get(x) != simdjson::SUCCESS || x < min || x > max) return type_error(name, "an integer in range");
  v = x;
  return {};
}

Error read_uint(const Record& rec, std::string_view name, uint64_t max, uint64_t& v) {
  simdjson::dom::element e;
  if (!rec.find(name, e)) return {};
  uint64_t x = 0;
  if (e.get(x) != simdjson::SUCCESS || x > max) return type_error(name, "an unsigned integer in range");
  v = x;
  return {};
}

// The parser owns the memory that doc, obj and the Record point into, so fill must finish with
// them before it returns.
Error with_record(std::string_view bytes, const std::function<Error(const Record&)>& fill) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto ec = parser.parse(bytes.data(), bytes.size()).get(doc); ec != simdjson::SUCCESS) {
    return errorf("gob: {}", simdjson::error_message(ec));
  }
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) return Error("gob: data is not a record");
  return fill(Record(obj));
}

}  // namespace gob

}  // namespace util
