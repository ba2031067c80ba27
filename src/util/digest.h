// Message digests as lowercase hex. Free functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The MD5 digest of text (for names a peer derives that way, never for security).
std::string MD5Hex(std::string_view text);

}  // namespace util
