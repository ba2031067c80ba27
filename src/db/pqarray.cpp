/*
 * Both builders append to one string, and each add calls sep() first, which puts a delimiter
 * before every value but the first. CopyRows starts this afresh for each row once end() clears the
 * flag. ArrayParam opens its brace on construction and closes it in done(), which moves the text
 * out.
 */
#include "db/pqarray.h"

#include <fmt/format.h>

namespace db {

void CopyRows::sep() {
  if (rowStarted_) text_ += '\t';
  rowStarted_ = true;
}

CopyRows& CopyRows::add(std::string_view v) {
  sep();
  for (char c : v) {
    switch (c) {
      // A text value \N would otherwise be read as NULL; doubled to \\N it stays text.
      case '\\': text_ += "\\\\"; break;
      case '\t': text_ += "\\t"; break;
      case '\n': text_ += "\\n"; break;
      case '\r': text_ += "\\r"; break;
      default: text_ += c;
    }
  }
  return *this;
}

CopyRows& CopyRows::add(int64_t v) {
  sep();
  fmt::format_to(std::back_inserter(text_), "{}", v);
  return *this;
}

CopyRows& CopyRows::add(double v) {
  sep();
  text_ += Param(v).text();
  return *this;
}

CopyRows& CopyRows::end() {
  text_ += '\n';
  rowStarted_ = false;
  return *this;
}

ArrayParam::ArrayParam(size_t reserveBytes) {
  text_.reserve(reserveBytes + 2);
  text_ += '{';
}

void ArrayParam::sep() {
  // The opening brace alone has size 1: adding 1, then 2, gives {1,2}.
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
