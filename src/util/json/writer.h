// Streaming JSON writer: compact output, HTML-safe string escapes
// ("<", ">", "&", U+2028, U+2029), invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

// Appends s as a quoted JSON string.
void write_string(std::string& out, std::string_view s, bool html_safe = true);

// Shortest text that reads back as the same double; plain notation for
// 1e-6 <= |v| < 1e21, exponent notation otherwise. Non-finite values give "null".
void write_double(std::string& out, double v);

class Writer {
 public:
  explicit Writer(bool html_safe = true) : html_safe_(html_safe) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(int v) { return integer(v); }
  Writer& value(long v) { return integer(v); }
  Writer& value(long long v) { return integer(v); }
  Writer& value(unsigned v) { return uinteger(v); }
  Writer& value(unsigned long v) { return uinteger(v); }
  Writer& value(unsigned long long v) { return uinteger(v); }
  Writer& value(double v);
  Writer& null();
  // Already encoded JSON, written as it stands.
  Writer& raw(std::string_view json);

  template <typename V>
  Writer& field(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  std::string& buffer() { return out_; }

 private:
  Writer& integer(int64_t v);
  Writer& uinteger(uint64_t v);
  void sep();

  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
  bool html_safe_;
};

}  // namespace util::json
