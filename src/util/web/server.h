// HTTP/1.1 server: one root handler (a router, possibly wrapped in
// middleware) served by a pool of worker threads. The HTTP library is used
// only in server.cpp.
//
// Connections wait in a waiting room, polled by one thread, until a request
// has arrived in full (request line, headers and body); only then does a
// worker serve it, so idle and slow clients hold no worker. A request must
// arrive within read_timeout of its first byte (else it is cut: closed, or
// served with its body error when its head arrived) and a connection may
// wait at most read_timeout for the next request; the answer must be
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
  size_t threads = 32;  // workers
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
