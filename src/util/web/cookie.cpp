/*
 * Turns request "Cookie" headers into Cookie values, and Cookie values into "Set-Cookie" headers.
 * Reading drops a pair that breaks the rules and carries on with the next; writing removes
 * disallowed bytes from a value but gives up the whole cookie when its name is no token.
 */
#include "util/web/cookie.h"

#include <string_view>

#include "util/strings.h"

namespace util::web {

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::optional<std::string> parseValue(std::string_view v) {
  // One enclosing pair of quotes is removed before the check, since a quote is itself not allowed;
  // the size test keeps a lone quote from being taken as a pair.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (!isCookieValueByte(c)) return std::nullopt;
  return std::string(v);
}

// Values with a blank or a comma go in double quotes.
std::string quoteValue(std::string_view v) {
  // Disallowed bytes are dropped, not escaped: a;b c is written as "ab c" with its quotes, which
  // parseValue strips again on reading.
  std::string out;
  for (unsigned char c : v)
    if (isCookieValueByte(c)) out += static_cast<char>(c);
  if (out.find_first_of(" ,") != std::string::npos) return '"' + out + '"';
  return out;
}

}  // namespace

std::string Cookie::String() const {
  std::string s = Name + "=" + quoteValue(Value);
  if (!Path.empty()) s += "; Path=" + Path;
  if (MaxAge > 0) {
    s += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    s += "; Max-Age=0";
  }
  if (HttpOnly) s += "; HttpOnly";
  if (Secure) s += "; Secure";
  if (!SameSite.empty()) s += "; SameSite=" + SameSite;
  return s;
}

std::vector<Cookie> ReadCookies(const Request& r) {
  std::vector<Cookie> out;
  for (const auto& line : r.headers.all("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part;
      if (auto semi = rest.find(';'); semi != std::string_view::npos) {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      } else {
        part = rest;
        rest = {};
      }
      part = trimBlanks(part);
      if (part.empty()) continue;
      // A pair without '=' is a cookie with that name and an empty value. Blanks around the '='
      // are not trimmed, so "a =1" fails the token test and is skipped.
      std::string_view name = part, value;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      if (!isToken(name)) continue;
      auto v = parseValue(value);
      if (!v) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::move(*v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> GetCookie(const Request& r, std::string_view name) {
  // Parses the headers afresh on each call; to look up several cookies, one ReadCookies does less
  // work.
  for (auto& c : ReadCookies(r))
    if (c.Name == name) return c;
  return std::nullopt;
}

void SetCookie(Response& w, const Cookie& c) {
  if (!isToken(c.Name)) return;
  w.headers.add("Set-Cookie", c.String());
}

}  // namespace util::web
