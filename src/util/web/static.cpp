/*
 * Turns a request into the content of a file on disk, or into a 304, 403, 404 or 500 answer.
 * FileServer checks the request path and joins it to its directory, ServeFile holds one fixed
 * path, and both pass the result to serveFile, which takes the media type from ContentTypeFor. The
 * handlers only read the strings they captured, so calls on several workers share no changing
 * state.
 */
#include "util/web/static.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

namespace util::web {

namespace {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHTTPDate(const std::string& s, std::time_t& out) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops at the first character it can't match, so text left after "GMT" makes the date
  // invalid.
  if (!end || *end != '\0') return false;
  // timegm reads the fields as UTC, the inverse of gmtime_r in httpDate; mktime would shift the
  // result by the local zone.
  out = timegm(&tm);
  return true;
}

void serveFile(const std::string& path, const Request& r, Response& w) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) {
      w.error(403, "403 Forbidden");
    } else {
      w.error(404, "404 page not found");
    }
    return;
  }
  // stat follows symbolic links, so a link to a regular file is served, while a directory gets
  // 404.
  if (!S_ISREG(st.st_mode)) {
    w.error(404, "404 page not found");
    return;
  }
  if (st.st_mtime > 0) {
    w.headers.set("Last-Modified", httpDate(st.st_mtime));
    std::time_t since = 0;
    const std::string& ims = r.headers.get("If-Modified-Since");
    // Both sides are whole seconds, so a client that sends back the Last-Modified value it got
    // matches by equality. An unreadable date is ignored and the file is sent in full.
    if ((r.method == "GET" || r.method == "HEAD") && !ims.empty() && parseHTTPDate(ims, since) &&
        st.st_mtime <= since) {
      w.status = 304;
      w.headers.erase("Content-Type");
      return;
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    w.error(403, "403 Forbidden");
    return;
  }
  // The whole file is held in memory as the body, so a large file costs its size for each request
  // in progress.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    w.error(500, "500 Internal Server Error");
    return;
  }
  w.status = 200;
  w.headers.set("Content-Type", std::string(ContentTypeFor(path)));
  w.body = std::move(ss).str();
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the last dot of the base name counts, and case is ignored: "js/app.min.JS" gives ".js".
  std::string ext(base.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

Handler FileServer(std::string dir, std::string strip_prefix) {
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return [dir = std::move(dir), strip = std::move(strip_prefix)](const Request& r, Response& w) {
    std::string_view rel = r.path;
    if (!rel.starts_with(strip)) {
      w.error(404, "404 page not found");
      return;
    }
    rel.remove_prefix(strip.size());
    // The router hands over clean paths; refuse anything that would climb
    // out of the directory all the same.
    size_t i = 0;
    // Checks each segment between slashes, with <= so that an empty last one is visited too.
    // "a/../b" is refused at its second segment, while "..a" passes as an ordinary name.
    while (i <= rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string_view::npos) j = rel.size();
      if (rel.substr(i, j - i) == "..") {
        w.error(404, "404 page not found");
        return;
      }
      i = j + 1;
    }
    // An embedded NUL would cut the path short at c_str() in serveFile, so that stat would see
    // another name than the one checked here.
    if (rel.find('\0') != std::string_view::npos || rel.empty() || rel.back() == '/') {
      w.error(404, "404 page not found");
      return;
    }
    serveFile(dir + "/" + std::string(rel), r, w);
  };
}

Handler ServeFile(std::string path) {
  return [path = std::move(path)](const Request& r, Response& w) { serveFile(path, r, w); };
}

}  // namespace util::web
