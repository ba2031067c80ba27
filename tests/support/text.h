// Small helpers on texts for assertions.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// How many times needle occurs in text (overlapping occurrences count).
inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

}  // namespace testsupport
