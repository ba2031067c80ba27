/*
 * Wraps handlers so that work is done on the answer once the inner handler has filled it: one
 * wrapper compresses the body, the other appends a line about the request to a log file. Both read
 * the status and body only after next returns, so their nesting decides whether the logged size is
 * the compressed one. The request target and the referer pass through MaskLinkSlugs and then
 * appendQuoted on their way into the line. Threads share the log's descriptor under the mutex of
 * AccessLog.
 */
#include "util/web/middleware.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/gzip.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "util/web/router.h"

namespace util::web {

namespace {

// Answers with status 1xx, 204 or 304 carry no body. Compressing their empty text would still
// produce header and trailer bytes, so Compress leaves it alone.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// An "Accept-Encoding" item with a zero weight ("gzip;q=0") refuses that coding.
bool refused(std::string_view item) {
  auto semi = item.find(';');
  while (semi != std::string_view::npos) {
    item.remove_prefix(semi + 1);
    semi = item.find(';');
    std::string_view param = trimSpace(item.substr(0, semi));
    // Other parameters are skipped; the first "q=" decides.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view v = trimSpace(param.substr(2));
    // A weight made only of zeros and dots refuses: "0" and "0.000" do, "0.5" does not, and an
    // empty one does not either.
    return !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

std::string CompressBody(std::string_view data, bool gzip, int level) { return util::gzip::deflate(data, gzip, level); }

Handler Compress(Handler next, int level) {
  return [next = std::move(next), level](const Request& r, Response& w) {
    std::string encoding;
    std::string_view accept = r.headers.get("Accept-Encoding");
    while (!accept.empty()) {
      auto comma = accept.find(',');
      std::string_view item = accept.substr(0, comma);
      auto semi = item.find(';');
      std::string_view tok = trimSpace(item.substr(0, semi));
      // The first acceptable item wins, whatever its weight: "br, deflate;q=0.5, gzip" gives
      // deflate, and "gzip;q=0, deflate" gives deflate too.
      if ((iequals(tok, "gzip") || iequals(tok, "deflate")) && !refused(item)) {
        encoding = iequals(tok, "gzip") ? "gzip" : "deflate";
        break;
      }
      if (comma == std::string_view::npos) break;
      accept.remove_prefix(comma + 1);
    }
    // Added even when nothing is compressed, since a cache must know that the answer depends on
    // this request header.
    w.headers.add("Vary", "Accept-Encoding");
    if (encoding.empty() || !r.headers.get("Upgrade").empty()) {
      next(r, w);
      return;
    }
    next(r, w);
    w.headers.set("Content-Encoding", encoding);
    // A length set by next counts the uncompressed bytes and would be wrong for the new body.
    w.headers.erase("Content-Length");
    if (bodyAllowed(w.status)) w.body = CompressBody(w.body, encoding == "gzip", level);
  };
}

std::string MaskLinkSlugs(std::string_view uri) {
  // The part that a path can hold ends at the query or fragment.
  size_t end = uri.find_first_of("?#");
  if (end == std::string_view::npos) end = uri.size();
  // Percent-decode, remembering where each decoded byte ends in the raw text.
  std::string dec;
  // rawEnd[k] is the offset just past the raw text of dec[k], so a position found in the decoded
  // text can be cut in the raw one.
  std::vector<size_t> rawEnd;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < end;) {
    // Both hex digits must lie before end; a "%" without them is kept as a plain byte.
    if (uri[i] == '%' && i + 2 < end && hexval(uri[i + 1]) >= 0 && hexval(uri[i + 2]) >= 0) {
      dec += static_cast<char>(hexval(uri[i + 1]) * 16 + hexval(uri[i + 2]));
      i += 3;
    } else {
      dec += uri[i];
      i += 1;
    }
    rawEnd.push_back(i);
  }
  // The search runs on decoded text, so an encoded slash does not hide a marker. The earliest
  // marker wins, and cut is the decoded offset just after it.
  size_t cut = std::string::npos;
  for (std::string_view marker : {"/reset/", "/verify/", "/invite/"}) {
    auto p = dec.find(marker);
    if (p != std::string::npos) cut = std::min(cut, p + marker.size());
  }
  // Without a marker, or with nothing after it, there is no slug and the text stays unchanged.
  if (cut == std::string::npos || cut >= dec.size()) return std::string(uri);
  // For "/reset%2Fabc" the decoded text is "/reset/abc" and cut is 7; rawEnd[6] is 9, so
  // "/reset%2F" is kept and "abc" is masked. The query or fragment is put back as it came.
  size_t rawCut = rawEnd[cut - 1];
  return std::string(uri.substr(0, rawCut)) + util::log::mask("x") + std::string(uri.substr(end));
}

namespace {

const char* lowerhex = "0123456789abcdef";

// Besides control characters this rejects the soft hyphen, surrogates, the byte order mark, line
// separators and the marks that change text direction, which could make a line read differently
// from its bytes.
bool isPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad) return false;
  if (r >= 0xd800 && r < 0xe000) return false;
  if (r == 0xfeff || r == 0xfffe || r == 0xffff) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2066 && r <= 0x2069) return false;
  return true;
}

// Appends s with '"' and '\' backslashed and unprintable characters escaped,
// so a line cannot be split or forged by request text.
void appendQuoted(std::string& buf, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    unsigned r = 0;
    size_t width = util::utf8Decode(s, i, r);
    // A width of 0 means no valid UTF-8 sequence starts here: one byte is written as \xNN and
    // decoding resumes at the next.
    if (width == 0) {
      buf += "\\x";
      buf += lowerhex[c >> 4];
      buf += lowerhex[c & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      buf += '\\';
      buf += static_cast<char>(r);
    } else if (isPrint(r)) {
      buf.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': buf += "\\a"; break;
        case '\b': buf += "\\b"; break;
        case '\f': buf += "\\f"; break;
        case '\n': buf += "\\n"; break;
        case '\r': buf += "\\r"; break;
        case '\t': buf += "\\t"; break;
        case '\v': buf += "\\v"; break;
        default:
          if (r < ' ') {
            buf += "\\x";
            buf += lowerhex[r >> 4];
            buf += lowerhex[r & 15];
          } else if (r < 0x10000) {
            buf += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) buf += lowerhex[(r >> sh) & 15];
          } else {
            buf += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) buf += lowerhex[(r >> sh) & 15];
          }
      }
    }
    i += width;
  }
}

std::string hostOf(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos) return addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace

std::string CombinedLogLine(const Request& r, int status, size_t size, std::time_t start) {
  char ts[64];
  std::tm tm{};
  localtime_r(&start, &tm);
  std::strftime(ts, sizeof ts, "%d/%b/%Y:%H:%M:%S %z", &tm);
  std::string uri = r.target;
  // A request without a raw target gets one rebuilt from the decoded path, which has to be encoded
  // again.
  if (uri.empty()) uri = EscapePath(r.path) + (r.query.empty() ? "" : "?" + r.query);
  std::string buf;
  buf.reserve(128 + uri.size());
  buf += hostOf(r.remote_addr);
  buf += " - - [";
  buf += ts;
  buf += "] \"";
  buf += r.method;
  buf += ' ';
  appendQuoted(buf, MaskLinkSlugs(uri));
  buf += ' ';
  buf += r.proto;
  buf += "\" ";
  buf += std::to_string(status);
  buf += ' ';
  buf += std::to_string(size);
  // A field the client did not send is "-".
  buf += " \"";
  const std::string& referer = r.headers.get("Referer");
  // After the "-" the calls below add nothing, because masking and quoting an empty text gives an
  // empty text.
  if (referer.empty()) buf += '-';
  appendQuoted(buf, MaskLinkSlugs(referer));
  buf += "\" \"";
  const std::string& agent = r.headers.get("User-Agent");
  if (agent.empty()) buf += '-';
  appendQuoted(buf, agent);
  buf += "\"\n";
  return buf;
}

Result<std::shared_ptr<AccessLog>> AccessLog::Open(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even if another process appends to
  // it; O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  // The constructor is private, so make_shared cannot be used here. Wrap needs the object to be
  // owned by a shared_ptr.
  std::shared_ptr<AccessLog> log(new AccessLog());
  log->fd_ = fd;
  return log;
}

AccessLog::~AccessLog() { Close(); }

void AccessLog::Close() {
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing instead of closing a number that
  // may since belong to another file.
  fd_ = -1;
}

void AccessLog::Write(std::string_view line) {
  // Held until the whole line is out, so lines of different threads do not mix when a write is
  // partial.
  std::lock_guard l(mu_);
  if (fd_ < 0) return;
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // On any other error the rest of the line is dropped without a report; the request's answer is
    // not affected.
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Handler AccessLog::Wrap(Handler next) {
  // The handler holds a shared_ptr to the log, so the log lives at least as long as the handler.
  // The time is taken before next runs; if next throws, no line is written.
  return [self = shared_from_this(), next = std::move(next)](const Request& r, Response& w) {
    std::time_t start = std::time(nullptr);
    next(r, w);
    self->Write(CombinedLogLine(r, w.status, w.body.size(), start));
  };
}

}  // namespace util::web
