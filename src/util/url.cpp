/*
 * Splits URL text into its parts, or returns an error saying what is wrong with it. ParseURL has
 * parseWithFragment cut the text at the first '#'; parse then takes the scheme, the query and the
 * authority off the rest, in that order. One unescape routine decodes host, path and fragment.
 * When parsing fails on text that MaskURL changes, the parse runs again on the masked text and the
 * error is built from that.
 */
#include "util/url.h"

#include <fmt/format.h>

#include "util/log.h"

namespace util {

namespace {

// Path and Fragment decode alike; Host also restricts which escapes and which plain ASCII
// characters may appear.
enum class Mode { Path, Host, Fragment };

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that is_hex accepts; anything else falls through to the last line and yields a
// meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Characters a host may hold unescaped.
bool host_char(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte. In a host only %25 may stand for one, so "%41"
      // is refused while "%c3" decodes to byte 0xc3; otherwise an escape could bring in characters
      // that host_char refuses.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      out += char(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !host_char(c)) {
      return Error("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> parse_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 address has colons of its own, so the port is looked for only after the last ']':
    // "[::1]:80" leaves ":80".
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    auto port = host.substr(i + 1);
    if (!valid_optional_port(port)) return Error("invalid port " + quote(port) + " after host");
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto port = host.substr(i);
    if (!valid_optional_port(port)) return Error("invalid port " + quote(port) + " after host");
  }
  return unescape(host, Mode::Host);
}

// '%' passes here because user information is still escaped; parse runs unescape on it afterwards
// to check the digits.
bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<URL> parse(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // The scheme ends at the first ':' if only letters, digits, '+', '-' and '.' come before it,
  // starting with a letter. Any other character stops the scan with no scheme: "a/b:c" stops at
  // '/', "1a:b" at its first digit.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.Scheme.assign(raw.substr(0, i));
      for (auto& ch : u.Scheme)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query comes off before the authority is looked at, so a '/' or '@' in it cannot be taken
  // for part of the host: "//h?x=a@b" gives Host "h".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading '/', text after a scheme is kept whole as Opaque, as in "mailto:a". Without
  // a scheme it is a relative path, whose first segment must hold no ':' since it would read as a
  // scheme.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return u;
    }
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    auto authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    auto at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return host.error();
    u.Host = std::move(*host);
    if (at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return Error("net/url: invalid userinfo");
      auto check = unescape(userinfo, Mode::Path);
      if (!check) return check.error();
      u.User.assign(userinfo);
    }
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return path.error();
  u.Path = std::move(*path);
  return u;
}

// The parse of a whole text, fragment included.
Result<URL> parseWithFragment(std::string_view text) {
  auto hash = text.find('#');
  auto base = text.substr(0, hash);
  auto u = parse(base);
  if (!u) return Error("parse " + quote(base) + ": " + u.error().message());
  if (hash != std::string_view::npos && hash + 1 < text.size()) {
    auto frag = unescape(text.substr(hash + 1), Mode::Fragment);
    if (!frag) return Error("parse " + quote(text) + ": " + frag.error().message());
    u->Fragment = std::move(*frag);
  }
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto u = parseWithFragment(text);
  if (u) return u;
  std::string masked = MaskURL(text);
  if (masked == text) return u;
  // The text holds a password, which parts of the error (the quoted text, a
  // port or escape it names) could show: say what is wrong from the masked
  // text instead. When only the password was at fault, the masked text parses.
  auto m = parseWithFragment(masked);
  if (m) return Error("parse " + quote(masked) + ": net/url: invalid userinfo");
  return m.error();
}

std::string MaskURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // The authority runs to the first '/', and user information to the last '@'
  // before it: a '?' or '#' ahead of that '@' belongs to the password (a
  // connection string's reader takes it so), not to a query or fragment.
  size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.find(':');
  // A ':' after the '@' introduces a port, as in "u@h:80", so there is no password to mask.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += log::mask(authority.substr(colon + 1, at - colon - 1));
  out += url.substr(start + at);
  return out;
}

}  // namespace util
