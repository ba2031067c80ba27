// Cookies: reading the "Cookie" header and writing "Set-Cookie".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/web/http.h"

namespace util::web {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  // Seconds; 0 writes no Max-Age, a negative value writes "Max-Age=0" (delete now).
  int64_t MaxAge = 0;
  bool HttpOnly = false;
  bool Secure = false;
  std::string SameSite;  // "Lax", "Strict", "None" or empty for none

  // The "Set-Cookie" value: "name=value; Path=...; Max-Age=...; HttpOnly; Secure; SameSite=...".
  std::string String() const;
};

// Every well-formed cookie of the request's "Cookie" headers, in order.
// Pairs with a name that is not a token or a value with characters outside
// the cookie alphabet are skipped; a value in double quotes loses them.
std::vector<Cookie> ReadCookies(const Request& r);

// The first cookie named exactly name.
std::optional<Cookie> GetCookie(const Request& r, std::string_view name);

// Adds a "Set-Cookie" header; a cookie whose name is not a token is dropped.
void SetCookie(Response& w, const Cookie& c);

}  // namespace util::web
