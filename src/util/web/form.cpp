/*
 * Reads form fields from the query string or the body of a request into a Form. ParseForm picks
 * the reader by media type; a body of another type, or a request with body_error set, gives an
 * empty form. Malformed input is not reported: a bad URL-encoded pair is skipped, while a
 * multipart body that breaks off ends the reading and keeps the fields already added.
 */
#include "util/web/form.h"

#include <optional>

#include "util/strings.h"

namespace util::web {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parseURLEncoded(std::string_view body, Form& form) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    // With no '=' eq is npos, so the whole pair is the name and value stays empty: "a=1&&b" gives
    // a as "1" and b as "".
    if (!formUnescape(pair.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !formUnescape(pair.substr(eq + 1), value)) continue;
    form.add(std::move(name), std::move(value));
  }
}

// The value of parameter `name` in a header value such as
// `multipart/form-data; boundary=xyz` or `form-data; name="a"`.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    // item runs to the end of the header value, not to the next ';', so that a quoted value may
    // hold one: name="a;b" gives a;b.
    std::string_view item = trimBlanks(value.substr(pos + 1));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && iequals(trimBlanks(item.substr(0, eq)), name)) {
      std::string_view v = trimBlanks(item.substr(eq + 1));
      if (!v.empty() && v.front() == '"') {
        std::string out;
        for (size_t i = 1; i < v.size(); i++) {
          if (v[i] == '\\' && i + 1 < v.size()) {
            out += v[++i];
          } else if (v[i] == '"') {
            break;
          } else {
            out += v[i];
          }
        }
        return out;
      }
      return std::string(trimBlanks(v.substr(0, v.find(';'))));
    }
    pos = value.find(';', pos + 1);
  }
  return std::nullopt;
}

void parseMultipart(std::string_view body, const std::string& boundary, Form& form) {
  if (boundary.empty()) return;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return;
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return;
    std::string_view head = body.substr(pos, headEnd - pos);
    size_t dataStart = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so the data ends ahead of it and
    // keeps its own line breaks.
    size_t end = body.find("\r\n" + delim, dataStart);
    if (end == std::string_view::npos) return;
    std::string name;
    bool hasFilename = false;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!iequals(trimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view v = line.substr(colon + 1);
      name = headerParam(v, "name").value_or("");
      hasFilename = headerParam(v, "filename").has_value();
    }
    // Parts with a filename are file uploads and are left out, as are parts without a name.
    if (!name.empty() && !hasFilename) form.add(std::move(name), std::string(body.substr(dataStart, end - dataStart)));
    // Skips only the line break, so that pos is again at a delimiter, where the loop expects it.
    pos = end + 2;
  }
}

}  // namespace

std::string Form::get(std::string_view name) const {
  // A missing field and an empty one give the same result.
  auto it = fields_.find(name);
  return it == fields_.end() ? std::string() : it->second;
}

bool formUnescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      // out may hold the decoded start of s at this point, so callers use it only after true.
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

Form ParseQuery(const Request& r) {
  Form form;
  parseURLEncoded(r.query, form);
  return form;
}

Form ParseForm(const Request& r) {
  Form form;
  if (!r.body_error.empty()) return form;
  const std::string& type = r.headers.get("Content-Type");
  std::string_view media = trimBlanks(std::string_view(type).substr(0, type.find(';')));
  if (iequals(media, "application/x-www-form-urlencoded")) {
    parseURLEncoded(r.body, form);
  } else if (iequals(media, "multipart/form-data")) {
    // A missing boundary becomes "", on which parseMultipart returns at once.
    parseMultipart(r.body, headerParam(type, "boundary").value_or(""), form);
  }
  return form;
}

}  // namespace util::web
