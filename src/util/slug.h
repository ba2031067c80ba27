// Random identifiers: slugs (names of sessions, keys, links) and deletion codes.
#pragma once

#include <string>

namespace util {

// 22 characters drawn uniformly from [A-Za-z1-90]. Thread-safe.
std::string MakeSlug();

// 5 characters drawn uniformly from "0123456789". Thread-safe.
std::string MakeCode();

// n characters drawn uniformly from alphabet (at most 256 characters) using
// the secure random source. Aborts the process if the source fails.
std::string RandomString(std::string_view alphabet, size_t n);

}  // namespace util
