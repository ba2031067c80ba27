/*
 * Decodes, cuts, trims and lower-cases UTF-8 text without failing on malformed bytes. The other
 * functions rest on utf8Decode, which returns 0 where no well-formed sequence starts, and differ
 * in what they do then: cutUTF8 counts one byte as a character, trimUnicodeSpace stops, and
 * utf8Lower copies the byte. The cut and trimmed results are views into the caller's text and last
 * only as long as it does.
 */
#include "util/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace util {

size_t utf8SeqLen(std::string_view s, size_t i) {
  unsigned cp;
  return utf8Decode(s, i, cp);
}

size_t utf8Decode(std::string_view s, size_t i, unsigned& cp) {
  if (i >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The lead byte gives the length and the top bits of cp: E2 82 AC starts with 2 and takes six
  // bits from each following byte, ending at 0x20AC. C0 and C1 are left out because they could
  // only start overlong forms, and bytes above F4 because they lead past 0x10ffff.
  if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
  else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // cp is already written here, so it means nothing when 0 is returned.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t i = 0;
  while (i < max) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) n = 1;  // a stray byte stands for itself
    // A character that would cross max is left out whole: "a" followed by a two-byte character,
    // cut at 2, gives "a".
    if (i + n > max) break;
    i += n;
  }
  return s.substr(0, i);
}

namespace {

bool isUnicodeSpace(unsigned cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    unsigned cp = 0;
    size_t n = utf8Decode(s, b, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) start--;
    unsigned cp = 0;
    size_t n = utf8Decode(s, start, cp);
    // The decoded length must reach exactly to e; otherwise the last bytes are malformed and
    // trimming ends there.
    if (n != e - start || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string utf8Lower(std::string_view s) {
  // Made once and kept for the life of the process. If it cannot be made, non-ASCII bytes are
  // copied unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = util::utf8Decode(s, i, cp);
    if (n == 0 || !utf8) {
      out += s[i];
      ++i;
      continue;
    }
    uint32_t lc = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // Encoded afresh because the length can change: the Kelvin sign U+212A takes three bytes, its
    // lower case k one.
    if (lc < 0x80) {
      out += static_cast<char>(lc);
    } else if (lc < 0x800) {
      out += static_cast<char>(0xc0 | (lc >> 6));
      out += static_cast<char>(0x80 | (lc & 0x3f));
    } else if (lc < 0x10000) {
      out += static_cast<char>(0xe0 | (lc >> 12));
      out += static_cast<char>(0x80 | ((lc >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (lc & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (lc >> 18));
      out += static_cast<char>(0x80 | ((lc >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((lc >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (lc & 0x3f));
    }
    i += n;
  }
  return out;
}

}  // namespace util
