#include "util/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <httplib.h>

#include "util/web/reqframe.h"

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


// Longest request line and header block held while a request arrives.
constexpr size_t kMaxHead = 64 * 1024;
// Bytes of requests held in the waiting room at one time, all connections
// together; past it a request whose body is still arriving goes to a worker,
// which reads the rest itself.
constexpr size_t kWaitingRoomBudget = size_t{512} << 20;

// The most a request body's string reserves before its bytes arrive.
constexpr size_t kBodyReserveMax = size_t{1} << 20;

// Set while a worker serves a request whose body was too long and dropped.
thread_local bool tl_body_dropped = false;

// One client connection and the bytes read from it that no request has
// consumed yet.
struct Conn {
  Conn(int fd, size_t maxBody) : fd(fd), frame(kMaxHead, maxBody) {}
  ~Conn() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Ready for the next request on the connection.
  void nextRequest(size_t maxBody) {
    buf.erase(0, pos);
    pos = 0;
    frame = RequestFrame(kMaxHead, maxBody);
    reading = false;
    cut = false;
  }

  int fd;
  std::string buf;
  size_t pos = 0;  // the unread bytes are buf[pos..]
  RequestFrame frame;
  bool reading = false;         // the request's first byte has arrived
  bool cut = false;             // served as it is, without waiting for more
  Clock::time_point start;      // the request's first byte
  Clock::time_point deadline;   // idle: for the next request; reading: for this one
  size_t counted = 0;           // bytes of buf counted in the waiting room's budget
};

// Tells a client that waits before sending its body to go on.
void sendContinue(Conn& c) {
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  (void)::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  c.frame.continueSent();
}

// The connection as the library reads and writes it: reads come from the
// bytes already received and then from the socket until the read deadline,
// writes must finish by the write deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, Clock::time_point readDeadline, Clock::time_point writeDeadline)
      : c_(c), readDeadline_(readDeadline), writeDeadline_(writeDeadline) {}

  bool is_readable() const override { return c_.pos < c_.buf.size() || wait(POLLIN, readDeadline_); }
  bool is_writable() const override { return wait(POLLOUT, writeDeadline_); }

  ssize_t read(char* p, size_t n) override {
    if (n == 0) return 0;
    if (c_.pos == c_.buf.size()) {
      c_.buf.clear();
      c_.pos = 0;
      char tmp[16 * 1024];
      for (;;) {
        if (!wait(POLLIN, readDeadline_)) return -1;
        ssize_t got = ::recv(c_.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return got;
        c_.buf.assign(tmp, static_cast<size_t>(got));
        break;
      }
    }
    size_t k = std::min(n, c_.buf.size() - c_.pos);
    std::memcpy(p, c_.buf.data() + c_.pos, k);
    c_.pos += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* p, size_t n) override {
    for (;;) {
      if (!wait(POLLOUT, writeDeadline_)) return -1;
      ssize_t k = ::send(c_.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return k;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip_and_port(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip_and_port(ss, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // True when the socket is ready (or in error, which the next call
  // reports) before the deadline.
  bool wait(short events, Clock::time_point deadline) const {
    pollfd pfd{c_.fd, events, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      int rc = ::poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  Conn& c_;
  Clock::time_point readDeadline_, writeDeadline_;
};

// Runs each accepted connection's first step on the accepting thread: it
// only hands the connection to the waiting room.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// The library's server with our own connection handling. Connections wait
// in a waiting room (one thread polling all of them) until a whole request
// has arrived, so that idle and slow clients hold no worker; a pool of
// workers serves complete requests. A request must arrive within
// read_timeout of its first byte and a connection may stay idle at most
// read_timeout; at stop idle connections are closed at once.
class LibServer : public httplib::Server {
 public:
  ServerOptions opts;
  std::atomic<bool> stopping{false};

  ~LibServer() override {
    if (wakefd_ >= 0) ::close(wakefd_);
    if (epfd_ >= 0) ::close(epfd_);
  }

  // The library listens with a backlog of a few connections; a burst of
  // clients beyond it would wait for SYN retransmission (a second or more).
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  util::Error startThreads() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ < 0 || wakefd_ < 0) return util::errorf("epoll: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return util::errorf("epoll: {}", std::strerror(errno));
    waiter_ = std::thread([this] { waitingRoom(); });
    size_t n = opts.threads ? opts.threads : 1;
    for (size_t i = 0; i < n; i++) workers_.emplace_back([this] { work(); });
    return {};
  }

  // After the listener closed: waits until the waiting room is empty (idle
  // connections are closed at once, requests under way complete or reach
  // their deadline) and the workers are done, then ends the threads. False
  // when the deadline passed first; the threads are then left running.
  bool drain(Clock::time_point deadline) {
    wake();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (waitingCount_ == 0 && incoming_.empty() && ready_.empty() && busy_ == 0) {
          quit_ = true;
          break;
        }
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cv_.notify_all();
    wake();
    if (waiter_.joinable()) waiter_.join();
    for (auto& t : workers_) t.join();
    workers_.clear();
    return true;
  }

  // Leaves the threads to finish on their own (the server object is kept
  // alive for them).
  void detachThreads() {
    if (waiter_.joinable()) waiter_.detach();
    for (auto& t : workers_) t.detach();
    workers_.clear();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Headers and body go out in separate writes; without this the body
    // waits for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(sock, opts.max_body);
    c->deadline = Clock::now() + opts.read_timeout;
    toWaitingRoom(std::move(c));
    return true;
  }

  void wake() {
    uint64_t one = 1;
    if (::write(wakefd_, &one, sizeof one) < 0) {
      // The counter is far from full; the room also looks round every 100 ms.
    }
  }

  void toWaitingRoom(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(c));
    }
    wake();
  }

  // ---- the waiting room (one thread) ----

  void waitingRoom() {
    std::unordered_map<int, std::unique_ptr<Conn>> waiting;
    epoll_event evs[256];
    auto sweepAt = Clock::now();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sweepAt - Clock::now()).count();
      int n = ::epoll_wait(epfd_, evs, 256, static_cast<int>(std::clamp<long>(left, 0, 100)));
      std::vector<std::unique_ptr<Conn>> arrived;
      {
        std::lock_guard lock(mu_);
        if (quit_) break;
        arrived.swap(incoming_);
        waitingCount_ = waiting.size() + arrived.size();
      }
      for (auto& c : arrived) {
        if (stopping.load() && !c->reading) continue;  // closed
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c->fd;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) continue;
        count(*c);
        int fd = c->fd;
        waiting[fd] = std::move(c);
      }
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        if (fd == wakefd_) {
          uint64_t v;
          while (::read(wakefd_, &v, sizeof v) > 0) {
          }
          continue;
        }
        auto it = waiting.find(fd);
        if (it == waiting.end()) continue;
        switch (readable(*it->second)) {
          case Next::Wait:
            break;
          case Next::Close:
            drop(waiting, it);
            break;
          case Next::Serve:
            serve(waiting, it);
            break;
        }
      }
      auto now = Clock::now();
      bool stop = stopping.load();
      if (now >= sweepAt || stop) {
        for (auto it = waiting.begin(); it != waiting.end();) {
          Conn& c = *it->second;
          auto cur = it++;
          if (stop && !c.reading) {
            drop(waiting, cur);
          } else if (now >= c.deadline) {
            // Cut at its deadline: served as it is when its head arrived
            // (the handler sees the incomplete body), else closed.
            if (c.frame.headDone()) {
              c.cut = true;
              serve(waiting, cur);
            } else {
              drop(waiting, cur);
            }
          }
        }
        sweepAt = now + std::chrono::milliseconds(100);
      }
      {
        std::lock_guard lock(mu_);
        waitingCount_ = waiting.size();
      }
    }
    waiting.clear();
  }

  enum class Next { Wait, Close, Serve };

  // Reads what has arrived and tells whether the request is complete.
  Next readable(Conn& c) {
    char tmp[64 * 1024];
    size_t total = 0;
    RequestFrame::Step step = RequestFrame::Step::More;
    for (;;) {
      ssize_t k = ::recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) break;
      if (k < 0) return Next::Close;
      if (k == 0) {
        // Bytes read just before the end may complete the request.
        step = c.frame.scan(c.buf, c.pos);
        if (step == RequestFrame::Step::More) step = c.frame.atEOF(c.buf, c.pos);
        count(c);
        if (step == RequestFrame::Step::More) return Next::Close;
        c.cut = true;  // nothing more can come
        return Next::Serve;
      }
      if (!c.reading) {
        c.reading = true;
        c.start = Clock::now();
        c.deadline = c.start + opts.read_timeout;
      }
      c.buf.append(tmp, static_cast<size_t>(k));
      total += static_cast<size_t>(k);
      if (total >= 4 * sizeof tmp) break;  // others get their turn
    }
    step = c.frame.scan(c.buf, c.pos);
    count(c);
    if (c.frame.wantsContinue()) sendContinue(c);
    switch (step) {
      case RequestFrame::Step::Complete:
        return Next::Serve;
      case RequestFrame::Step::Now:
        c.cut = true;
        return Next::Serve;
      case RequestFrame::Step::More:
        break;
    }
    // Over the budget, a request with a body under way is read by a worker.
    if (budgetUsed_ > kWaitingRoomBudget && c.frame.bodyHeld() > 0) return Next::Serve;
    return Next::Wait;
  }

  void count(Conn& c) {
    budgetUsed_ += c.buf.size();
    budgetUsed_ -= c.counted;
    c.counted = c.buf.size();
  }

  using Waiting = std::unordered_map<int, std::unique_ptr<Conn>>;

  std::unique_ptr<Conn> take(Waiting& waiting, Waiting::iterator it) {
    std::unique_ptr<Conn> c = std::move(it->second);
    waiting.erase(it);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    budgetUsed_ -= c->counted;
    c->counted = 0;
    return c;
  }

  void drop(Waiting& waiting, Waiting::iterator it) { take(waiting, it); }

  void serve(Waiting& waiting, Waiting::iterator it) {
    auto c = take(waiting, it);
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  // ---- the workers ----

  void work() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !ready_.empty(); });
        if (ready_.empty()) return;
        c = std::move(ready_.front());
        ready_.pop_front();
        busy_++;
      }
      serveConn(std::move(c));
      std::lock_guard lock(mu_);
      busy_--;
    }
  }

  // Serves the complete request at the front of the connection, and those
  // after it that have arrived in full too; then the connection goes back
  // to the waiting room or is closed.
  void serveConn(std::unique_ptr<Conn> c) {
    for (;;) {
      auto readDeadline = c->cut ? Clock::now() : c->start + opts.read_timeout;
      ConnStream s(*c, readDeadline, c->start + opts.write_timeout);
      tl_body_dropped = c->frame.bodyDropped();
      bool closed = false;
      bool ok = process_request(s, stopping.load() || c->cut, closed, nullptr);
      tl_body_dropped = false;
      run_on_sent();  // the answer is written, or could not be
      if (!ok || closed || c->cut || stopping.load()) return;
      c->nextRequest(opts.max_body);
      auto now = Clock::now();
      c->deadline = now + opts.read_timeout;
      if (c->buf.empty()) break;
      // Bytes of the next request came with this one.
      c->reading = true;
      c->start = now;
      auto step = c->frame.scan(c->buf, 0);
      if (c->frame.wantsContinue()) break;  // the waiting room answers it
      if (step == RequestFrame::Step::More) break;
      c->cut = step == RequestFrame::Step::Now;
    }
    if (c->frame.wantsContinue()) sendContinue(*c);
    toWaitingRoom(std::move(c));
  }

  int epfd_ = -1;
  int wakefd_ = -1;
  std::thread waiter_;
  std::vector<std::thread> workers_;
  size_t budgetUsed_ = 0;  // waiting-room thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> incoming_;  // to the waiting room
  std::deque<std::unique_ptr<Conn>> ready_;      // to the workers
  size_t waitingCount_ = 0;
  size_t busy_ = 0;
  bool quit_ = false;
};

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  LibServer svr;
  int port = 0;
  std::thread thread;
  std::shared_future<void> done;

  void serve(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
    Request req = convert(hreq);
    if (reader) {
      size_t want = 0;
      if (auto cl = hreq.get_header_value("Content-Length"); !cl.empty()) want = std::strtoull(cl.c_str(), nullptr, 10);
      bool over = want > opts.max_body;
      // Room for the claimed length, up to a bound: the claim alone must not
      // make a worker allocate up to max_body; a longer body grows the string.
      // The spare bytes let the JSON reader skip a copy.
      if (!over && want > 0) req.body.reserve(std::min(want, kBodyReserveMax) + 64);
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
    if (tl_body_dropped) {
      std::string().swap(req.body);
      req.body_error = "http: request body too large";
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
  svr.new_task_queue = [] { return new HandOver; };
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
    impl_->svr.detachThreads();
    (void)impl_.release();
    return;
  }
  (void)Stop(std::chrono::hours(24));
}

util::Error Server::Start(const std::string& host, int port) {
  auto& svr = impl_->svr;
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
  if (auto err = svr.startThreads()) return err;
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
  auto end = Clock::now() + deadline;
  auto& svr = impl_->svr;
  svr.stopping.store(true);
  svr.stop();
  if (impl_->done.wait_until(end) != std::future_status::ready || !svr.drain(end)) {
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
