// WAL positions in PostgreSQL's text form ("16/B374D848").
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace db {

// The position as one number: the first hexadecimal half in the upper 32
// bits, OR-ed with the second. -1 when the text is not a position (empty, no
// "/", an empty half, a non-hex character, a half above 64 bits).
int64_t lsn2int(std::string_view lsn);

// a − b and true; (-1, false) when either text gives -1.
std::pair<int64_t, bool> lsnDiff(std::string_view a, std::string_view b);

}  // namespace db
