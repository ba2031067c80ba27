// Small UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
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

// s without Unicode white space at either end (the ASCII blanks, U+0085,
// U+00A0 and the space separators).
std::string_view trimUnicodeSpace(std::string_view s);

// s with every letter mapped to lower case (Unicode simple case mapping);
// bytes that are not UTF-8 are kept as they are.
std::string utf8Lower(std::string_view s);

}  // namespace util
