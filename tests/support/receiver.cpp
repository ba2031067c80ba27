/*
 * Runs an HTTP server on a loopback port that the system picks, and url() reads that port back.
 * Its handler records each request and then picks the reply; tests get a copy of the record under
 * the same lock.
 */
#include "support/receiver.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "util/web/server.h"

namespace testsupport {

struct Receiver::Impl {
  mutable std::mutex mu;
  std::vector<Reply> script;
  size_t next = 0;
  std::vector<SeenRequest> seen;
  // Last: stopped before the members its handler uses go.
  util::web::Server svr{[this](const util::web::Request& req, util::web::Response& res) {
    std::lock_guard lk(mu);
    seen.push_back({req.method, req.path, req.body, req.headers.get("Content-Type"), req.headers.get("Connection"),
                    req.headers.get("Authorization")});
    // With two replies, the first three requests use indexes 0, 1 and 1. The script must hold at
    // least one reply.
    const Reply& r = script[std::min(next++, script.size() - 1)];
    res.status = r.status;
    if (!r.location.empty()) res.headers.set("Location", r.location);
    res.headers.set("Content-Type", "application/json");
    res.body = r.body;
  }};
};

Receiver::Receiver(std::vector<Reply> script) : impl_(std::make_unique<Impl>()) {
  // Set before Start, so the handler never meets an empty list in place of the caller's script.
  impl_->script = std::move(script);
  if (auto err = impl_->svr.Start("127.0.0.1", 0); !err.ok()) ADD_FAILURE() << "receiver: " << err.message();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Receiver::~Receiver() = default;

std::string Receiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->svr.port()) + path;
}

std::vector<SeenRequest> Receiver::seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace testsupport
