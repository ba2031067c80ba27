#include "support/receiver.h"

#include <mutex>
#include <thread>

#include <httplib.h>

namespace testsupport {

struct Receiver::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<Reply> script;
  size_t next = 0;
  std::vector<SeenRequest> seen;
};

Receiver::Receiver(std::vector<Reply> script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  Impl* im = impl_.get();
  auto handle = [im](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(im->mu);
    im->seen.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                        req.get_header_value("Connection"), req.get_header_value("Authorization")});
    const Reply& r = im->script[std::min(im->next++, im->script.size() - 1)];
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    res.set_content(r.body, "application/json");
  };
  im->svr.Get(".*", handle);
  im->svr.Post(".*", handle);
  im->svr.Put(".*", handle);
  im->svr.Delete(".*", handle);
  im->port = im->svr.bind_to_any_port("127.0.0.1");
  im->thread = std::thread([im] { im->svr.listen_after_bind(); });
  // stop() is a no-op until the server runs: wait for it.
  while (!im->svr.is_running()) std::this_thread::yield();
}

Receiver::~Receiver() {
  impl_->svr.stop();
  impl_->thread.join();
}

std::string Receiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<SeenRequest> Receiver::seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace testsupport
