// HTTP/1.1 server on a pool of threads, serving one root handler (a router,
// possibly wrapped in middleware). The HTTP library is used only in
// server.cpp.
//
// Each connection is served by one pool thread. A request must arrive in
// full (request line, headers and body) within read_timeout of its first
// byte, and a connection may wait at most read_timeout for the next request,
// so slow and idle clients give their thread back; the answer must be
// written within write_timeout of the request's start.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "util/result.h"
#include "util/web/http.h"

namespace util::web {

struct ServerOptions {
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{120000};
  size_t threads = 32;
  // Request bodies are read up to this many bytes; a longer body is read to
  // its end and dropped, and the request carries body_error.
  size_t max_body = size_t{64} << 20;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  // Stops without a deadline. After a Stop whose deadline passed, the
  // requests still running are left to finish on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: a free port) and serves on a background thread.
  util::Error Start(const std::string& host, int port);
  // The bound port once started.
  int port() const;
  // Closes the listener and the idle connections at once, and waits up to
  // deadline for the requests in progress; connections close after their
  // current request. The error "context deadline exceeded" when they did
  // not finish in time.
  util::Error Stop(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool abandoned_ = false;
};

// Splits "host:port" ("[v6]:port", ":port" for every address).
util::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr);

}  // namespace util::web
