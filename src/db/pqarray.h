// Array parameters: a whole list handed to one statement as a
// one-dimensional array in PostgreSQL's text form ($1::text[],
// $2::float8[]), for statements that work on many rows at once; and rows
// for COPY in its text format.
//
// A builder is used by one thread; done() gives the finished parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/pq.h"

namespace db {

// Rows for COPY ... FROM STDIN in COPY's text format: fields separated by
// tabs, each row ended by a newline, backslashes and control characters of
// text escaped. A builder is used by one thread.
class CopyRows {
 public:
  // reserveBytes: about how long the text will be.
  explicit CopyRows(size_t reserveBytes = 0) { text_.reserve(reserveBytes); }

  CopyRows& add(std::string_view v);
  CopyRows& add(int64_t v);
  // As a float parameter writes it: shortest exact form, NaN, Infinity.
  CopyRows& add(double v);
  // Ends the row.
  CopyRows& end();

  const std::string& text() const { return text_; }

 private:
  void sep();
  std::string text_;
  bool rowStarted_ = false;
};

class ArrayParam {
 public:
  // reserveBytes: about how long the text will be.
  explicit ArrayParam(size_t reserveBytes = 0);

  // A text element, quoted, so that any text (empty, with braces, quotes,
  // commas, blanks or backslashes, or the word NULL) stays one element.
  ArrayParam& add(std::string_view v);
  ArrayParam& add(int64_t v);
  // As a float parameter writes it: shortest exact form, NaN, Infinity.
  ArrayParam& add(double v);

  Param done() &&;

 private:
  void sep();
  std::string text_;
};

}  // namespace db
