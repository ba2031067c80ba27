#include "util/web/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "util/log.h"
#include "util/strings.h"

namespace util::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Longest request line and header block.
constexpr size_t kMaxHead = 64 * 1024;
// The most a request body's string reserves before its bytes arrive.
constexpr size_t kBodyReserveMax = size_t{1} << 20;
// Body bytes held by requests still arriving and by those being served,
// all connections together. A request whose body would pass it waits for
// room until its deadline.
constexpr size_t kBodyBudget = size_t{512} << 20;
// Threads running the sockets; handlers run on the workers.
constexpr size_t kIOThreads = 2;
// Room a body read may fill at once, counted in the budget ahead.
constexpr size_t kReadPiece = 64 * 1024;

// A request body kept up to a cap: bytes past it are counted and dropped.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t max = 0;
    bool over = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : b_(b) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length && *length > b_.max) {
        b_.over = true;
      } else if (length && *length > 0) {
        // Room for the claimed length, up to a bound: the claim alone must
        // not allocate; the spare bytes let the JSON reader skip a copy.
        b_.data.reserve(std::min<size_t>(*length, kBodyReserveMax) + 64);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t n = asio::buffer_size(buffers);
      if (!b_.over && b_.data.size() + n > b_.max) {
        b_.over = true;
        std::string().swap(b_.data);
      }
      if (b_.over) return n;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer piece = *it;
        b_.data.append(static_cast<const char*>(piece.data()), piece.size());
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};

using Parser = http::request_parser<CappedBody>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; a '%' not followed by two hex digits stays.
std::string decodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == '%' && i + 2 < p.size() && hexValue(p[i + 1]) >= 0 && hexValue(p[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2]));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

// The origin form of a request target: an absolute target
// ("http://host/p?q") loses its scheme and authority.
std::string_view originForm(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return target;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  std::string_view rest = target.substr(scheme + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  return rest.substr(slash);
}

std::string hostPort(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string_view reason(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return "";
  return {text.data(), text.size()};
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// The bytes of an answer. The server sets Content-Length and Connection.
std::string serialize(const Response& res, bool head, bool close) {
  std::string out;
  out.reserve(256 + (head ? 0 : res.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reason(res.status);
  out += "\r\n";
  std::string length;
  for (const auto& [k, v] : res.headers.fields()) {
    if (iequals(k, "Content-Length")) {
      length = v;
      continue;
    }
    if (iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
    // A line break or NUL would end the field and start another: such a
    // field is left out.
    static constexpr std::string_view kBreaks("\r\n\0", 3);
    if (k.find_first_of(kBreaks) != std::string::npos || v.find_first_of(kBreaks) != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (bodyAllowed(res.status)) {
    // A HEAD answer may carry the length of the body it leaves out.
    if (!head || length.empty() || !res.body.empty()) length = std::to_string(res.body.size());
    out += "Content-Length: " + length + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && bodyAllowed(res.status)) out += res.body;
  return out;
}

// The answer the server gives itself when it cannot read a request.
std::string plainAnswer(int status) {
  std::string text = std::to_string(status) + " " + std::string(reason(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// Request bytes held, all connections together.
class BodyBudget {
 public:
  // Takes n more bytes; false (taking none) when that would pass the budget.
  bool take(size_t n) {
    size_t cur = used_.load();
    do {
      if (cur + n > kBodyBudget && n > 0) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void give(size_t n) { used_ -= n; }

 private:
  std::atomic<size_t> used_{0};
};

}  // namespace

struct Conn;

namespace detail {

// The listener, the I/O threads and the worker pool.
struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
  Handler handler;
  ServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;       // on its own strand
  std::optional<asio::steady_timer> acceptRetry;  // on the acceptor's strand
  std::chrono::milliseconds acceptDelay{0};
  std::vector<std::thread> io;
  std::vector<std::thread> workers;
  int port = 0;
  std::atomic<bool> stopping{false};
  BodyBudget budget;

  std::mutex mu;
  std::condition_variable cv;      // workers: a job or quit
  std::condition_variable idleCv;  // Stop: a job or a connection ended
  std::deque<std::function<void()>> jobs;
  size_t busy = 0;
  bool quit = false;
  size_t conns = 0;  // open connections
  std::vector<std::weak_ptr<Conn>> live;

  void run(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }

  void work_loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return quit || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        busy++;
      }
      job();
      {
        std::lock_guard lock(mu);
        busy--;
      }
      if (stopping.load()) idleCv.notify_all();
    }
  }

  void accept();
  void closeIdle();
};

}  // namespace detail

// One client connection: reads one request at a time, hands it to a worker,
// writes the answer, then reads the next. Runs on its strand.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Stage { Idle, Reading, Serving, Writing, Closed };

  Conn(std::shared_ptr<detail::ServerImpl> srv, tcp::socket sock)
      : srv(std::move(srv)), sock(std::move(sock)), timer(this->sock.get_executor()), buf(kMaxHead + 16 * 1024) {}
  ~Conn() {
    srv->budget.give(charged);
    {
      std::lock_guard lock(srv->mu);
      srv->conns--;
    }
    srv->idleCv.notify_all();
  }

  std::shared_ptr<detail::ServerImpl> srv;
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  Stage stage = Stage::Idle;
  bool timedOut = false;
  unsigned timerGen = 0;
  size_t charged = 0;  // bytes of this request's body taken from the budget
  Clock::time_point deadline;
  std::string out;
  std::function<void()> onSent;
  std::function<void(const std::string&)> onWriteError;
  std::string remote;  // "ip:port"
  asio::steady_timer retry{sock.get_executor()};  // waits for room in the budget

  void start() {
    error_code ec;
    // Headers and body go out in one write, but small answers must not wait
    // for the client's delayed acknowledgement.
    sock.set_option(tcp::no_delay(true), ec);
    auto peer = sock.remote_endpoint(ec);
    if (!ec) remote = hostPort(peer);
    nextRequest();
  }

  // Cancels the socket's operations when the deadline passes.
  void arm(Clock::time_point at) {
    deadline = at;
    timedOut = false;
    unsigned gen = ++timerGen;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen) return;
      self->timedOut = true;
      error_code ignored;
      self->sock.cancel(ignored);
    });
  }

  void disarm() {
    ++timerGen;
    timer.cancel();
  }

  void close() {
    disarm();
    stage = Stage::Closed;
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void nextRequest() {
    if (srv->stopping.load()) return close();
    srv->budget.give(charged);
    charged = 0;
    parser.emplace();
    parser->header_limit(kMaxHead);
    parser->body_limit(boost::none);
    parser->get().body().max = srv->opts.max_body;
    if (buf.size() > 0) return readHead();
    stage = Stage::Idle;
    arm(Clock::now() + srv->opts.read_timeout);
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->stage == Stage::Closed) return self->close();
      self->readHead();
    });
  }

  void readHead() {
    stage = Stage::Reading;
    arm(Clock::now() + srv->opts.read_timeout);
    http::async_read_header(sock, buf, *parser, [self = shared_from_this()](error_code ec, size_t) {
      self->headRead(ec);
    });
  }

  void headRead(error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
      if (timedOut || ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
      // Malformed: answered, and nothing after it on the connection is read.
      if (ec.category() == http::make_error_code(http::error::bad_method).category()) return refuse(400);
      return close();
    }
    auto& h = parser->get();
    // Only chunked may frame a body beside no length at all; anything else
    // would be read differently by another hop.
    if (h.count(http::field::transfer_encoding) > 0) {
      if (h.count(http::field::transfer_encoding) != 1 || !iequals(h[http::field::transfer_encoding], "chunked"))
        return refuse(400);
      if (h.count(http::field::content_length) > 0) return refuse(400);
    }
    if (!parser->is_done() && iequals(h[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser->is_done()) return serve("");
    // Room in the budget for what the body holds now and the next piece.
    size_t want = parser->get().body().data.capacity() + kReadPiece;
    if (want > charged) {
      if (!srv->budget.take(want - charged)) {
        if (timedOut || Clock::now() >= deadline) return serve("http: unexpected end of the request body");
        retry.expires_after(std::chrono::milliseconds(10));
        retry.async_wait([self = shared_from_this()](error_code) {
          if (self->stage != Stage::Closed) self->readBody();
        });
        return;
      }
      charged = want;
    }
    http::async_read_some(sock, buf, *parser, [self = shared_from_this()](error_code ec, size_t) {
      if (!ec) return self->readBody();
      if (self->timedOut || ec == http::error::partial_message || ec == http::error::end_of_stream ||
          ec.category() != http::make_error_code(http::error::bad_method).category())
        return self->serve("http: unexpected end of the request body");
      self->refuse(400);
    });
  }

  // Answers a request that cannot be read, and closes.
  void refuse(int status) {
    stage = Stage::Writing;
    out = plainAnswer(status);
    arm(Clock::now() + srv->opts.write_timeout);
    asio::async_write(sock, asio::buffer(out), [self = shared_from_this()](error_code, size_t) { self->close(); });
  }

  void serve(std::string bodyError) {
    disarm();
    stage = Stage::Serving;
    bool cut = !bodyError.empty();
    auto& h = parser->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(h.method_string());
    std::string_view target(h.target().data(), h.target().size());
    bool asterisk = target == "*";
    std::string_view origin = originForm(target);
    req->target = std::string(origin);
    auto q = origin.find('?');
    req->path = decodePath(origin.substr(0, q));
    if (q != std::string_view::npos) req->query = std::string(origin.substr(q + 1));
    req->proto = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req->remote_addr = remote;
    for (const auto& f : h)
      req->headers.add(std::string(f.name_string()), std::string(f.value()));
    auto& body = h.body();
    if (body.over) {
      req->body_error = "http: request body too large";
    } else {
      req->body = std::move(body.data);
      req->body_error = std::move(bodyError);
    }
    bool head = req->method == "HEAD";
    bool close = cut || !parser->keep_alive();
    parser.reset();

    auto self = shared_from_this();
    srv->run([self, req, head, close, asterisk]() mutable {
      Response res;
      if (asterisk && req->method == "OPTIONS") {
        res.status = 200;  // about the server as a whole: nothing to add
      } else {
        try {
          self->srv->handler(*req, res);
        } catch (const std::exception& e) {
          VLOG("http: panic serving {}: {}", req->remote_addr, e.what());
          res = Response{};
          res.error(500, "Internal Server Error");
        }
      }
      req.reset();  // the body's memory goes back before the answer waits for the client
      bool closing = close || self->srv->stopping.load() || iequals(res.headers.get("Connection"), "close");
      auto bytes = serialize(res, head, closing);
      asio::post(self->sock.get_executor(), [self, bytes = std::move(bytes), onSent = std::move(res.on_sent),
                                             onError = std::move(res.on_write_error), closing]() mutable {
        self->write(std::move(bytes), std::move(onSent), std::move(onError), closing);
      });
    });
  }

  void write(std::string bytes, std::function<void()> sent, std::function<void(const std::string&)> failed,
             bool closing) {
    srv->budget.give(charged);
    charged = 0;
    if (stage == Stage::Closed) {
      if (failed) failed("connection closed");
      if (sent) sent();
      return;
    }
    stage = Stage::Writing;
    out = std::move(bytes);
    onSent = std::move(sent);
    onWriteError = std::move(failed);
    arm(Clock::now() + srv->opts.write_timeout);
    asio::async_write(sock, asio::buffer(out), [self = shared_from_this(), closing](error_code ec, size_t) {
      self->disarm();
      std::string().swap(self->out);
      auto failed = std::exchange(self->onWriteError, nullptr);
      if (ec && failed) failed(self->timedOut ? "i/o timeout" : ec.message());
      if (auto fn = std::exchange(self->onSent, nullptr)) fn();
      if (ec || closing) return self->close();
      self->nextRequest();
    });
  }
};

void detail::ServerImpl::accept() {
  acceptor->async_accept(asio::make_strand(ioc), [self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (self->stopping.load() || !self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or buffers: log, wait a moment, try again.
      auto d = self->acceptDelay;
      d = d.count() == 0 ? std::chrono::milliseconds(5) : std::min(d * 2, std::chrono::milliseconds(1000));
      self->acceptDelay = d;
      VLOG("http: Accept error: {}; retrying in {}ms", ec.message(), d.count());
      self->acceptRetry->expires_after(d);
      self->acceptRetry->async_wait([self](error_code ec) {
        if (!ec) self->accept();
      });
      return;
    }
    self->acceptDelay = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Conn>(self, std::move(sock));
    {
      std::lock_guard lock(self->mu);
      self->conns++;
      std::erase_if(self->live, [](const auto& w) { return w.expired(); });
      self->live.push_back(conn);
    }
    asio::dispatch(conn->sock.get_executor(), [conn] { conn->start(); });
    self->accept();
  });
}

// Closes the connections that wait for a request; those reading or serving
// one close after their answer.
void detail::ServerImpl::closeIdle() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    for (auto& w : live)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) {
    asio::post(c->sock.get_executor(), [c] {
      if (c->stage == Conn::Stage::Idle) c->close();
    });
  }
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<detail::ServerImpl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
}

Server::~Server() {
  if (impl_->io.empty()) return;
  if (abandoned_) {
    // Requests past the stop deadline still use the server: leave it to them.
    for (auto& t : impl_->io) t.detach();
    for (auto& t : impl_->workers) t.detach();
    new std::shared_ptr<detail::ServerImpl>(impl_);  // kept for them until exit
    return;
  }
  (void)Stop(std::chrono::hours(24));
}

util::Error Server::Start(const std::string& host, int port) {
  auto& impl = *impl_;
  error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    eps.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl.ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return util::errorf("listen tcp {}:{}: cannot bind", host, port);
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  error_code last(EADDRNOTAVAIL, boost::system::system_category());
  for (const auto& ep : eps) {
    tcp::acceptor a(asio::make_strand(impl.ioc));
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Not SO_REUSEPORT: a second server must not bind a port in use.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    // No host: every address, IPv6 and IPv4 alike.
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    impl.acceptor.emplace(std::move(a));
    impl.acceptRetry.emplace(impl.acceptor->get_executor());
    break;
  }
  if (!impl.acceptor) {
    int e = last.value();
    return util::errorf("listen tcp {}:{}: {}", host, port,
                        e == EADDRINUSE || e == EACCES || e == EADDRNOTAVAIL ? std::strerror(e) : "cannot bind");
  }
  impl.port = impl.acceptor->local_endpoint().port();
  impl.work.emplace(impl.ioc.get_executor());
  for (size_t i = 0; i < std::max<size_t>(impl.opts.threads, 1); i++)
    impl.workers.emplace_back([&impl] { impl.work_loop(); });
  impl.accept();
  for (size_t i = 0; i < kIOThreads; i++) impl.io.emplace_back([&impl] { impl.ioc.run(); });
  return {};
}

int Server::port() const { return impl_->port; }

util::Error Server::Stop(std::chrono::milliseconds deadline) {
  auto& impl = *impl_;
  if (impl.io.empty() || abandoned_) return {};
  auto end = Clock::now() + deadline;
  if (!impl.stopping.exchange(true)) {
    asio::post(impl.acceptor->get_executor(), [&impl] {
      error_code ignored;
      impl.acceptor->close(ignored);
      impl.acceptRetry->cancel();
    });
    impl.closeIdle();
  }
  {
    std::unique_lock lock(impl.mu);
    if (!impl.idleCv.wait_until(lock, end, [&] { return impl.conns == 0 && impl.jobs.empty() && impl.busy == 0; })) {
      abandoned_ = true;
      return util::Error("context deadline exceeded");
    }
    impl.quit = true;
  }
  impl.cv.notify_all();
  for (auto& t : impl.workers) t.join();
  impl.workers.clear();
  // The I/O threads end once the last handlers (the closed acceptor's) ran.
  impl.work.reset();
  for (auto& t : impl.io) t.join();
  impl.io.clear();
  impl.acceptRetry.reset();
  impl.acceptor.reset();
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
