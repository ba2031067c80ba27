/*
 * Parses the two hexadecimal halves of a WAL position into one 64-bit number, so that positions
 * can be subtracted as byte distances.
 */
#include "db/lsn.h"

namespace db {

namespace {
bool parseHex(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests the top four bits, which the shift would push out. Leading zeros stay harmless at any
    // length.
    if (v >> 60) return false;  // one more digit would pass 64 bits
    v = (v << 4) | d;
  }
  out = v;
  return true;
}
}  // namespace

int64_t lsn2int(std::string_view lsn) {
  size_t slash = lsn.find('/');
  if (lsn.empty() || slash == std::string_view::npos) return -1;
  uint64_t hi, lo;
  if (!parseHex(lsn.substr(0, slash), hi) || !parseHex(lsn.substr(slash + 1), lo)) return -1;
  // "1/10" gives 1 * 4294967296 + 16 = 4294967312.
  return static_cast<int64_t>((hi << 32) | lo);
}

std::pair<int64_t, bool> lsnDiff(std::string_view a, std::string_view b) {
  int64_t x = lsn2int(a), y = lsn2int(b);
  if (x == -1 || y == -1) return {-1, false};
  // Wrapping subtraction: positions far apart must not overflow.
  return {static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y)), true};
}

}  // namespace db
