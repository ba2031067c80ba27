// URL parsing with the usual lenient rules of a generic URL parser: a scheme
// (lower-cased) when the text starts with one, an authority after "//", and
// checks of escapes, the port and the characters of the host.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

struct URL {
  std::string Scheme;    // lower case; empty for a relative reference
  std::string Opaque;    // "scheme:opaque" forms
  std::string User;      // userinfo as written (still escaped)
  std::string Host;      // host, or host:port; unescaped
  std::string Path;      // unescaped
  std::string RawQuery;  // after "?", as written
  std::string Fragment;  // after "#", unescaped
};

// Errors read: parse "<text>": <reason>, with a password in the text masked
// (errors end up in logs).
Result<URL> ParseURL(std::string_view text);

// A URL with the password of its user information replaced by a mask.
std::string MaskURL(std::string_view url);

}  // namespace util
