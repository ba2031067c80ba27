// Single mail addresses in RFC 5322 form: parsing and header formatting.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

struct MailAddress {
  std::string Name;     // display name, empty when none
  std::string Address;  // bare address; a quoted local part is kept unquoted
};

// Parses one address: a bare addr-spec ("jo@example.com") or a display name
// followed by the address in angle brackets ("Jo Doe <jo@example.com>").
// Quoted strings, quoted local parts, domain literals and comments are
// understood; anything after the one address is an error.
Result<MailAddress> ParseAddress(std::string_view text);

// The bare address as it must be written on the wire: the local part in
// double quotes when it holds characters not allowed unquoted (or a dot at
// its start, its end or next to another dot).
std::string FormatAddrSpec(std::string_view address);

// The address for a header: "<addr>" without a display name, else the name
// in double quotes, one blank and "<addr>".
std::string FormatAddress(const MailAddress& a);

}  // namespace util
