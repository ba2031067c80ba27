// A small HTTP client for tests of servers on the loopback interface.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport failure; empty on success

  // First value of the header (names without regard to case), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// Sends one request; the body is sent whenever it is not empty, whatever the
// method. Extra headers are "Name: value" lines. Only loopback URLs
// (http://127.0.0.1, http://[::1], http://localhost) are allowed.
HttpResponse http_request(const std::string& method, const std::string& url, const std::string& body = "",
                          const std::vector<std::string>& headers = {});

// A client that keeps the cookies the server sets, as a browser does, and
// does not follow redirects. Loopback URLs only. Not thread-safe.
class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  HttpResponse request(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::vector<std::string>& headers = {});
  HttpResponse get(const std::string& url);
  // POSTs the fields URL-encoded, as an HTML form does.
  HttpResponse postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields);
  // The value of the cookie in the jar, or "" when there is none (or it was deleted).
  std::string cookie(const std::string& name) const;

 private:
  void* c_;  // CURL*
};

// s percent-encoded for a query or form value.
std::string url_encode(const std::string& s);
// The decoded value of name in a query or form text ("a=1&b=x+y"), or "".
std::string query_value(const std::string& query, const std::string& name);

// gzip-compressed copy of data.
std::string gzip(const std::string& data);
// A gzip stream of head, then count blanks, then tail, made piece by piece:
// a small body that inflates to a large one.
std::string gzipWithBlanks(const std::string& head, size_t count, const std::string& tail);

// The data of a gzip (gzip true) or zlib-wrapped deflate stream of at most
// 1 MiB, or "<inflate failed>" when the stream is not one in full.
std::string decompress(const std::string& data, bool gzip = true);

}  // namespace testsupport
