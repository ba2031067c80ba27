// Middleware of the HTTP front end: response compression and the access log.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/web/http.h"

namespace util::web {

// Compresses the answer with gzip or deflate (zlib format), whichever of the
// two the request's "Accept-Encoding" names first (exact tokens; parameters
// such as ";q=0" make a token not count), and sets "Content-Encoding". Every
// answer gets "Vary: Accept-Encoding". Requests with "Upgrade" pass as they are.
// level: a zlib level, -1 for the default.
Handler Compress(Handler next, int level = -1);

// Compresses data as gzip (gzip true) or zlib-wrapped deflate.
std::string CompressBody(std::string_view data, bool gzip, int level = -1);

// The Combined Log Format line of one request:
//   host - - [02/Jan/2006:15:04:05 -0700] "GET /path HTTP/1.1" 200 123 "referer" "user-agent"
// host is the connection's address without its port; the time is local.
// The part of the path after "/reset/", "/verify/" or "/invite/" is masked
// in the request line and the referer (those links grant access).
std::string CombinedLogLine(const Request& r, int status, size_t size, std::time_t start);

// The text with the link slug masked (see CombinedLogLine).
std::string MaskLinkSlugs(std::string_view uri);

// An access log file, written one whole line per request.
class AccessLog : public std::enable_shared_from_this<AccessLog> {
 public:
  // Opens path for appending (created with mode 0644 when missing).
  static Result<std::shared_ptr<AccessLog>> Open(const std::string& path);
  ~AccessLog();

  // A handler that runs next and then writes the request's line.
  Handler Wrap(Handler next);
  void Write(std::string_view line);
  // Closes the file; later lines are dropped.
  void Close();

 private:
  AccessLog() = default;
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace util::web
