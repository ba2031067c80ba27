/*
 * Builds JSON text by appending to one string. Writer keeps a stack, first_, with a flag for each
 * open object or array, and sep() reads it to place commas. The caller must pair each begin with
 * its end and give each key one value.
 */
#include "util/json/writer.h"

#include "util/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace util::json {

namespace {
const char kHex[] = "0123456789abcdef";

void u_escape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

}  // namespace

// Plain characters and valid multi-byte ones are copied in runs: start marks the first byte not
// yet written. For a"b, the quote flushes a, its escape is added and start moves to b.
void write_string(std::string& out, std::string_view s, bool html_safe) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(html_safe && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: u_escape(out, c);
      }
      start = ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = util::utf8Decode(s, i, cp);
    // Skips one byte only, so decoding resumes at the very next byte.
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (html_safe && (cp == 0x2028 || cp == 0x2029)) {
      flush(i);
      u_escape(out, cp);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // 1e20 is written in full and 1e21 as 1e+21. Zero is kept out of the small range and prints in
  // fixed form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" -> "1e-7"
    std::string t(buf, r.ptr);
    auto e = t.find('e');
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0') t.erase(e + 2, 1);
    out += t;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// In {"a":1,"b":2}, key a clears the flag without a comma, 1 follows its key and adds none, and
// key b finds the flag cleared and writes one.
void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  // Must run before the push, as the comma depends on the enclosing container's flag.
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  write_string(out_, k, html_safe_);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::value(std::string_view s) {
  sep();
  write_string(out_, s, html_safe_);
  return *this;
}
Writer& Writer::value(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::integer(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::uinteger(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::value(double v) {
  sep();
  write_double(out_, v);
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
// The text is added unescaped and unchecked, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}

}  // namespace util::json
