#include "util/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include <httplib.h>

namespace util::web {

namespace {

using Clock = std::chrono::steady_clock;

// What the pre-routing step took away from the library's view of a request,
// handed to the handler that runs next on the same thread.
struct Stash {
  std::string method;
  std::vector<std::pair<std::string, std::string>> hidden;
};
thread_local Stash tl_stash;
// The on_sent hook of the answer being written on this thread.
thread_local std::function<void()> tl_on_sent;

void run_on_sent() {
  if (auto fn = std::exchange(tl_on_sent, nullptr)) fn();
}

bool reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool library_routes(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || reads_body(method);
}

void hide(httplib::Request& req, const std::string& name) {
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) tl_stash.hidden.emplace_back(it->first, it->second);
  req.headers.erase(name);
}

// Runs before the library reads the body. The library would inflate
// compressed bodies itself, treat multipart bodies as forms, skip the body
// of a GET, refuse methods it does not route, compress answers and cut them
// to a requested range; the handlers want the raw request and do their own
// compression.
httplib::Server::HandlerResponse pre_route(const httplib::Request& creq, httplib::Response&) {
  // The request is the library's own non-const object, passed to this hook
  // as const; changing it here is what makes it read the body as we need.
  auto& req = const_cast<httplib::Request&>(creq);
  run_on_sent();  // left over when the previous answer could not be written
  tl_stash = Stash{req.method, {}};
  hide(req, "Content-Encoding");
  hide(req, "Accept-Encoding");
  req.ranges.clear();
  if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0) hide(req, "Content-Type");
  bool chunked = req.has_header("Transfer-Encoding");
  bool has_length = req.has_header("Content-Length");
  bool has_body = chunked || (has_length && req.get_header_value("Content-Length") != "0");
  if (has_body && req.method != "HEAD" && !reads_body(req.method)) {
    req.method = "POST";
  } else if (!library_routes(req.method)) {
    req.method = "GET";  // TRACE, CONNECT: every route serves every method
  }
  // No length and no chunks: no body (rather than reading to the end of the stream).
  if (reads_body(req.method) && !chunked && !has_length) req.set_header("Content-Length", "0");
  return httplib::Server::HandlerResponse::Unhandled;
}

std::string join_host_port(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

Request convert(const httplib::Request& h) {
  Request r;
  r.method = tl_stash.method.empty() ? h.method : tl_stash.method;
  r.target = h.target;
  r.path = h.path;
  if (!h.version.empty()) r.proto = h.version;
  if (auto q = h.target.find('?'); q != std::string::npos) r.query = h.target.substr(q + 1);
  r.remote_addr = join_host_port(h.remote_addr, h.remote_port);
  // The library appends these four after the client's own fields.
  static const char* const injected[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  std::vector<const std::pair<const std::string, std::string>*> drop;
  for (const char* name : injected) {
    auto range = h.headers.equal_range(name);
    const std::pair<const std::string, std::string>* last = nullptr;
    for (auto it = range.first; it != range.second; ++it) last = &*it;
    if (last) drop.push_back(last);
  }
  for (const auto& kv : h.headers) {
    bool skip = false;
    for (auto* d : drop) skip |= d == &kv;
    if (!skip) r.headers.add(kv.first, kv.second);
  }
  for (auto& [k, v] : tl_stash.hidden) r.headers.add(k, v);
  tl_stash = Stash{};
  return r;
}

void ip_and_port(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// One connection's socket as the library reads and writes it: reads are
// buffered and must finish by the request's read deadline, writes by its
// write deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int stopfd) : fd_(fd), stopfd_(stopfd) {}

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, readDeadline_); }
  bool is_writable() const override { return wait(POLLOUT, writeDeadline_); }

  ssize_t read(char* p, size_t n) override {
    if (n == 0) return 0;
    if (pos_ < len_) {
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(p, buf_ + pos_, k);
      pos_ += k;
      return static_cast<ssize_t>(k);
    }
    if (!wait(POLLIN, readDeadline_)) return -1;
    if (n >= sizeof buf_) return recvSome(p, n);
    ssize_t got = recvSome(buf_, sizeof buf_);
    if (got <= 0) return got;
    pos_ = 0;
    len_ = static_cast<size_t>(got);
    return read(p, n);
  }

  ssize_t write(const char* p, size_t n) override {
    if (!wait(POLLOUT, writeDeadline_)) return -1;
    for (;;) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      return k;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip_and_port(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip_and_port(ss, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits for the first byte of the next request: false when the idle time
  // passed, the server is stopping or the peer is gone.
  bool awaitRequest(std::chrono::milliseconds idle) {
    if (pos_ < len_) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
    auto end = Clock::now() + idle;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left < 0) left = 0;
      int rc = ::poll(fds, 2, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      if (fds[1].revents) return false;
      return fds[0].revents != 0;
    }
  }

  void startRequest(std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout) {
    auto now = Clock::now();
    readDeadline_ = now + readTimeout;
    writeDeadline_ = now + writeTimeout;
  }

 private:
  ssize_t recvSome(char* p, size_t n) {
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k < 0 && errno == EINTR) continue;
      return k;
    }
  }

  // True when the socket is ready (or in error, which the next call
  // reports) before the deadline.
  bool wait(short events, Clock::time_point deadline) const {
    pollfd pfd{fd_, events, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      int rc = ::poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  int fd_;
  int stopfd_;
  Clock::time_point readDeadline_ = Clock::now();
  Clock::time_point writeDeadline_ = Clock::now();
  char buf_[16 * 1024];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

// The library's server with our own connection loop: request deadlines and
// closing idle connections at stop.
class LibServer : public httplib::Server {
 public:
  ServerOptions opts;
  std::atomic<bool> stopping{false};
  int stopfd = -1;

  // The library listens with a backlog of a few connections; a burst of
  // clients beyond it would wait for SYN retransmission (a second or more).
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Headers and body go out in separate writes; without this the body
    // waits for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnStream s(sock, stopfd);
    bool ok = true;
    while (!stopping.load() && s.awaitRequest(opts.read_timeout)) {
      s.startRequest(opts.read_timeout, opts.write_timeout);
      bool closed = false;
      ok = process_request(s, stopping.load(), closed, nullptr);
      run_on_sent();  // the answer is written, or could not be
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  LibServer svr;
  int port = 0;
  std::thread thread;
  std::shared_future<void> done;

  ~Impl() {
    if (svr.stopfd >= 0) ::close(svr.stopfd);
  }

  void serve(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
    Request req = convert(hreq);
    if (reader) {
      size_t want = 0;
      if (auto cl = hreq.get_header_value("Content-Length"); !cl.empty()) want = std::strtoull(cl.c_str(), nullptr, 10);
      bool over = want > opts.max_body;
      if (!over && want > 0) req.body.reserve(want + 64);  // spare bytes let the JSON reader skip a copy
      bool ok = (*reader)([&](const char* data, size_t n) {
        if (over) return true;  // read to the end, keep nothing
        if (req.body.size() + n > opts.max_body) {
          over = true;
          std::string().swap(req.body);
          return true;
        }
        req.body.append(data, n);
        return true;
      });
      if (over) {
        std::string().swap(req.body);
        req.body_error = "http: request body too large";
      } else if (!ok) {
        req.body_error = "http: unexpected end of the request body";
      }
    }
    Response res;
    handler(req, res);
    hres.status = res.status;
    for (const auto& [k, v] : res.headers.fields()) hres.set_header(k, v);
    hres.body = std::move(res.body);
    tl_on_sent = std::move(res.on_sent);
  }
};

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  auto& svr = impl_->svr;
  svr.opts = opts;
  svr.stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  size_t threads = opts.threads ? opts.threads : 1;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_read_timeout(opts.read_timeout);
  svr.set_write_timeout(opts.write_timeout);
  svr.set_payload_max_length(opts.max_body);
  svr.set_pre_routing_handler(pre_route);
  // The library's default adds SO_REUSEPORT, which would let a second
  // server bind a port that is in use.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Impl* impl = impl_.get();
  const std::string any = "[\\s\\S]*";
  auto plain = [impl](const httplib::Request& q, httplib::Response& s) { impl->serve(q, s, nullptr); };
  auto with_body = [impl](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& rd) {
    impl->serve(q, s, &rd);
  };
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, with_body);
  svr.Put(any, with_body);
  svr.Patch(any, with_body);
  svr.Delete(any, with_body);
}

Server::~Server() {
  if (!impl_->thread.joinable()) return;
  if (abandoned_) {
    // Requests past the stop deadline still use the server: leave it to them.
    impl_->thread.detach();
    (void)impl_.release();
    return;
  }
  (void)Stop(std::chrono::hours(24));
}

util::Error Server::Start(const std::string& host, int port) {
  auto& svr = impl_->svr;
  if (svr.stopfd < 0) return util::errorf("eventfd: {}", std::strerror(errno));
  int bound = port;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
    if (bound < 0) return util::errorf("listen tcp {}:0: cannot bind", host);
  } else {
    errno = 0;
    if (!svr.bind_to_port(host, port)) {
      // errno is the bind's or listen's; a host that does not resolve leaves none.
      int e = errno;
      return util::errorf("listen tcp {}:{}: {}", host, port,
                          e == EADDRINUSE || e == EACCES || e == EADDRNOTAVAIL ? std::strerror(e) : "cannot bind");
    }
  }
  impl_->port = bound;
  svr.widenBacklog();
  std::promise<void> done;
  impl_->done = done.get_future().share();
  impl_->thread = std::thread([impl = impl_.get(), done = std::move(done)]() mutable {
    impl->svr.listen_after_bind();
    done.set_value();
  });
  // A stop before the accept loop runs would be lost.
  while (!svr.is_running() && impl_->done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  return {};
}

int Server::port() const { return impl_->port; }

util::Error Server::Stop(std::chrono::milliseconds deadline) {
  if (!impl_->thread.joinable()) return {};
  auto& svr = impl_->svr;
  svr.stopping.store(true);
  uint64_t one = 1;
  if (::write(svr.stopfd, &one, sizeof one) < 0) {
    // The counter cannot overflow here; a failed write leaves idle
    // connections to their idle time-out.
  }
  svr.stop();
  if (impl_->done.wait_for(deadline) != std::future_status::ready) {
    abandoned_ = true;
    return util::Error("context deadline exceeded");
  }
  impl_->thread.join();
  return {};
}

util::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return util::errorf("address {}: missing port in address", addr);
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return util::errorf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return util::errorf("address {}: too many colons in address", addr);
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return util::errorf("address {}: invalid port", addr);
  return std::make_pair(host, std::stoi(port));
}

}  // namespace util::web
