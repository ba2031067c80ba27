// HTTP/1.1 server on a pool of threads, serving one root handler (a router,
// possibly wrapped in middleware). The HTTP library is used only in
// server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "util/result.h"
#include "util/web/http.h"

namespace util::web {

struct ServerOptions {
  std::chrono::seconds read_timeout{5};    // also bounds idle keep-alive connections
  std::chrono::seconds write_timeout{120};
  size_t threads = 32;
  // Request bodies are read up to this many bytes; a longer body is read to
  // its end and dropped, and the request carries body_error.
  size_t max_body = size_t{64} << 20;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stops without waiting for a deadline
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: a free port) and serves on a background thread.
  util::Error Start(const std::string& host, int port);
  // The bound port once started.
  int port() const;
  // Closes the listener and waits up to deadline for requests in progress.
  util::Error Stop(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace util::web
