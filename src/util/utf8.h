// Small UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when the bytes there are not one.
size_t utf8SeqLen(std::string_view s, size_t i);

// The same, also giving the code point of the sequence in cp.
size_t utf8Decode(std::string_view s, size_t i, unsigned& cp);

// The longest prefix of s of at most max bytes that does not end inside a
// multi-byte character. Bytes that are not UTF-8 count as whole characters.
std::string_view cutUTF8(std::string_view s, size_t max);

}  // namespace util
