// HTTP/1.1 server: one root handler (a router, possibly wrapped in
// middleware) served by a pool of worker threads. The HTTP library is used
// only in server.cpp.
//
// A few I/O threads accept, read and write every connection without
// blocking; a request is read in full (request line, headers and body)
// before a worker runs the handler, and its answer is written by the I/O
// threads, so idle, slow and non-reading clients hold no worker. A
// connection has one request at a time: the next is read once the answer
// was written. A request must arrive within read_timeout of its first byte
// (else it is cut: closed, or served with its body error when its head
// arrived), a connection may wait at most read_timeout for the next
// request, and an answer must be written within write_timeout. Framing that
// two readers could take differently (bare LF line ends, conflicting
// lengths, a length beside chunks, other transfer codings) and malformed
// requests are answered 400 and the connection is closed.
//
// Thread safety: Start and Stop are called from one thread; the handler is
// called on many workers at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "util/result.h"
#include "util/web/http.h"

namespace util::web {

namespace detail {
struct ServerImpl;
}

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
  std::shared_ptr<detail::ServerImpl> impl_;
  bool abandoned_ = false;
};

// Splits "host:port" ("[v6]:port", ":port" for every address).
util::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr);

}  // namespace util::web
