// gzip and zlib-format deflate for HTTP bodies and stored documents; the
// compression library stays behind gzip.cpp. Free functions over the
// caller's buffers, safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace util::gzip {

enum class Inflate { Ok, BadHeader, Broken, TooLarge, Busy };

// Inflates gzip members one after another into out, at most limit bytes;
// bytes after a member that do not start another are ignored. reserve(n) is
// asked before out holds room for n bytes (hint first, then each growth);
// false stops with Busy. why says what went wrong.
Inflate inflate(std::string_view in, std::string& out, std::string& why, size_t limit, size_t hint,
                const std::function<bool(size_t)>& reserve);

// Compresses data in one piece, as gzip or else in the zlib format, at
// level (-1: the library's default).
std::string deflate(std::string_view data, bool gzip, int level);

}  // namespace util::gzip
