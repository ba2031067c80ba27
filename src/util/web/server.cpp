#include "util/web/server.h"

#include <future>
#include <thread>
#include <utility>

#include <httplib.h>

namespace util::web {

namespace {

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

void hide(httplib::Request& req, const std::string& name) {
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) tl_stash.hidden.emplace_back(it->first, it->second);
  req.headers.erase(name);
}

// Runs before the library reads the body. The library would inflate
// compressed bodies itself, treat multipart bodies as forms, and skip the
// body of a GET; the handlers want the raw bytes in every case.
httplib::Server::HandlerResponse pre_route(const httplib::Request& creq, httplib::Response&) {
  // The request is the library's own non-const object, passed to this hook
  // as const; changing it here is what makes it read the body as we need.
  auto& req = const_cast<httplib::Request&>(creq);
  run_on_sent();  // left over when the previous answer could not be written
  tl_stash = Stash{req.method, {}};
  hide(req, "Content-Encoding");
  if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0) hide(req, "Content-Type");
  bool chunked = req.has_header("Transfer-Encoding");
  bool has_length = req.has_header("Content-Length");
  bool has_body = chunked || (has_length && req.get_header_value("Content-Length") != "0");
  if (has_body && req.method != "HEAD" && !reads_body(req.method)) req.method = "POST";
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

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  httplib::Server svr;
  int port = 0;
  std::thread thread;
  std::shared_future<void> done;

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
  size_t threads = opts.threads ? opts.threads : 1;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_read_timeout(opts.read_timeout);
  svr.set_write_timeout(opts.write_timeout);
  svr.set_keep_alive_timeout(opts.read_timeout.count());
  svr.set_payload_max_length(opts.max_body);
  svr.set_pre_routing_handler(pre_route);
  // Called after the answer has been written.
  svr.set_logger([](const httplib::Request&, const httplib::Response&) { run_on_sent(); });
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
  if (impl_->thread.joinable()) {
    impl_->svr.stop();
    impl_->thread.join();
  }
}

util::Error Server::Start(const std::string& host, int port) {
  auto& svr = impl_->svr;
  int bound = port;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
    if (bound < 0) return util::errorf("listen tcp {}:0: cannot bind", host);
  } else if (!svr.bind_to_port(host, port)) {
    return util::errorf("listen tcp {}:{}: cannot bind", host, port);
  }
  impl_->port = bound;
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
  impl_->svr.stop();
  if (impl_->done.wait_for(deadline) != std::future_status::ready) {
    // Requests still running; the destructor waits for them.
    return util::Error("context deadline exceeded");
  }
  impl_->thread.join();
  return {};
}

}  // namespace util::web
