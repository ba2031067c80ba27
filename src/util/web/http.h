// Our own HTTP request, response and handler types. The HTTP library stays
// behind util::web::Server (server.cpp); nothing else sees it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <string_view>
#include <utility>
#include <vector>

namespace util::web {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of the field, or "" when there is none.
  const std::string& get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Values that middleware attaches to a request for the handlers after it.
// Each key is a value of a type of its own (an enumeration of the package
// that attaches it), so packages cannot overwrite each other's entries.
class Context {
 public:
  // Attaches value under key; a later value under the same key replaces it.
  template <typename K>
  void Set(K key, std::any value) {
    for (auto& e : entries_) {
      if (e.type == typeid(K) && e.key == static_cast<int64_t>(key)) {
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back({typeid(K), static_cast<int64_t>(key), std::move(value)});
  }
  // The value under key, or nullptr.
  template <typename K>
  const std::any* Value(K key) const {
    for (const auto& e : entries_)
      if (e.type == typeid(K) && e.key == static_cast<int64_t>(key)) return &e.value;
    return nullptr;
  }

 private:
  struct Entry {
    std::type_index type;
    int64_t key;
    std::any value;
  };
  std::vector<Entry> entries_;
};

struct Request {
  std::string method;
  std::string target;       // request target as sent (path and query, encoded)
  std::string path;         // decoded path, without the query
  std::string query;        // raw query text after "?"
  std::string remote_addr;  // "ip:port"; an IPv6 address in brackets
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string body;         // the whole body, already read
  // Why the body could not be read in full (too large, broken transfer); the
  // body is then incomplete and must not be used.
  std::string body_error;
  // Set as the request passes the router and middleware, on the request
  // itself rather than a copy (the body may be large).
  mutable std::map<std::string, std::string> vars;  // path variables set by a router
  mutable Context ctx;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Run by the server once the answer has been written to the connection
  // (or has failed to be written).
  std::function<void()> on_sent;
  // Run by the server, before on_sent, when the answer could not be written
  // (the client went away, or the write deadline passed), with the reason.
  std::function<void(const std::string& why)> on_write_error;

  // The plain-text error answer: the text and a newline, with the headers
  // "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
  void error(int code, std::string_view text);
};

using Handler = std::function<void(const Request&, Response&)>;
// Wraps a handler in another that runs before (and after) it.
using Middleware = std::function<Handler(Handler)>;

// Answers status 302 (or another redirect status) with "Location: url".
void Redirect(Response& w, const std::string& url, int status = 302);

}  // namespace util::web
