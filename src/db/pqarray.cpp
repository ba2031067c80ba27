#include "db/pqarray.h"

#include <fmt/format.h>

namespace db {

ArrayParam::ArrayParam(size_t reserveBytes) {
  text_.reserve(reserveBytes + 2);
  text_ += '{';
}

void ArrayParam::sep() {
  if (text_.size() > 1) text_ += ',';
}

ArrayParam& ArrayParam::add(std::string_view v) {
  sep();
  text_ += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
  return *this;
}

ArrayParam& ArrayParam::add(int64_t v) {
  sep();
  fmt::format_to(std::back_inserter(text_), "{}", v);
  return *this;
}

ArrayParam& ArrayParam::add(double v) {
  sep();
  // Quoted: the special values are words.
  text_ += '"';
  text_ += Param(v).text();
  text_ += '"';
  return *this;
}

Param ArrayParam::done() && {
  text_ += '}';
  return Param(std::move(text_));
}

}  // namespace db
