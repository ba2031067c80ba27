#include "util/web/json.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "util/log.h"
#include "util/strings.h"

namespace util::web {

namespace {

// Parsing touches about this many bytes per byte of document (structure
// indexes, tape, strings).
constexpr size_t kParseFactor = 3;

// The bytes of kDocBudget in use. Safe across threads.
class DocBudget {
 public:
  bool take(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kDocWait, [&] { return used_ + n <= kDocBudget; })) return false;
    used_ += n;
    return true;
  }
  void give(size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      used_ -= n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

DocBudget& docBudget() {
  static DocBudget* b = new DocBudget();  // never destroyed: used until exit
  return *b;
}

// One request's share of the budget, given back when it goes.
class DocLease {
 public:
  DocLease() = default;
  DocLease(const DocLease&) = delete;
  DocLease& operator=(const DocLease&) = delete;
  ~DocLease() { docBudget().give(held_); }
  // Holds total bytes in all; false when they found no room in time.
  bool hold(size_t total) {
    if (total <= held_) return true;
    if (total > kDocBudget || !docBudget().take(total - held_)) return false;
    held_ = total;
    return true;
  }
  size_t held() const { return held_; }

 private:
  size_t held_ = 0;
};

// gunzip, with the inflated bytes held in the lease when there is one.
Inflate inflateBody(std::string_view in, std::string& out, std::string& why, DocLease* lease) {
  return util::gzip::inflate(in, out, why, kMaxInflatedBody, gzipSizeHint(in) + 64,
                             [lease](size_t n) { return !lease || lease->hold(n); });
}

}  // namespace

Inflate gunzip(std::string_view in, std::string& out, std::string& why) { return inflateBody(in, out, why, nullptr); }

namespace {

void applyJSONHeaders(Response& w) {
  w.headers.set("Content-Type", "application/json");
  w.headers.set("Cache-Control", "no-store");
}

// Logs the answer's write error, if it has one.
void logWriteError(const Request& r, Response& w, std::string_view label) {
  w.on_write_error = [label = std::string(label), ip = GetRealIP(r)](const std::string& why) {
    VLOG("{}: ip={} write failed: {}", label, ip, why);
  };
}

}  // namespace

size_t gzipSizeHint(std::string_view in) {
  // The trailer of the last member holds the inflated size (mod 2^32). The
  // client writes it, so it is believed only as far as deflate can expand
  // the bytes actually sent.
  size_t hint = in.size() * 4;
  if (in.size() >= 18) {
    auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    hint = std::max<size_t>(hint, t[0] | t[1] << 8 | t[2] << 16 | size_t{t[3]} << 24);
  }
  return std::min({hint, in.size() * kMaxDeflateRatio, kMaxInflatedBody});
}

std::string GetRealIP(const Request& r) {
  auto remote = [&] {
    auto colon = r.remote_addr.rfind(':');
    return colon == std::string::npos ? r.remote_addr : r.remote_addr.substr(0, colon);
  };
  if (const auto& fwd = r.headers.get("X-Forwarded-For"); !fwd.empty()) {
    std::string first = fwd.substr(0, fwd.find(','));
    if (first.find_first_not_of(" 	") == std::string::npos) return remote();
    return escapeControls(first);
  }
  if (const auto& real = r.headers.get("X-Real-Ip"); !real.empty()) return escapeControls(real);
  return remote();
}

bool readRequest(const Request& r, Response& w, std::string_view label, const util::json::Type* t, void* rec,
                 util::Error (*validate)(const void*)) {
  if (!r.body_error.empty()) {
    VLOG("{}: ip={} read error: {}", label, GetRealIP(r), r.body_error);
    w.error(400, "read error");
    return false;
  }
  const std::string* body = &r.body;
  std::string inflated;
  DocLease lease;
  auto busy = [&] {
    VLOG("{}: ip={} busy: the documents being read fill their memory budget", label, GetRealIP(r));
    w.error(503, "server busy");
    return false;
  };
  if (r.headers.get("Content-Encoding") == "gzip") {
    std::string why;
    switch (inflateBody(r.body, inflated, why, &lease)) {
      case Inflate::Ok:
        body = &inflated;
        break;
      case Inflate::Busy:
        return busy();
      case Inflate::BadHeader:
        VLOG("{}: ip={} gzip error: {}", label, GetRealIP(r), why);
        w.error(400, "gzip error");
        return false;
      case Inflate::Broken:
      case Inflate::TooLarge:
        VLOG("{}: ip={} read error: {}", label, GetRealIP(r), why);
        w.error(400, "read error");
        return false;
    }
  }
  if (!lease.hold(lease.held() + kParseFactor * body->size())) return busy();
  if (auto err = util::json::decode(*body, body->capacity(), t, rec, {.first_value_only = true}); !err.ok()) {
    VLOG("{}: ip={} read error: {}", label, GetRealIP(r), err);
    w.error(400, "read error");
    return false;
  }
  if (auto err = validate(rec); !err.ok()) {
    VLOG("{}: ip={} invalid request: {}", label, GetRealIP(r), err);
    w.error(400, "invalid request");
    return false;
  }
  return true;
}

void DiscardBody(const Request& r, std::string_view label) {
  if (!r.body_error.empty()) VLOG("{}: ip={} ignoring read error: {}", label, GetRealIP(r), r.body_error);
}

void WriteEmptyJSON(const Request& r, Response& w, std::string_view label, int status) {
  applyJSONHeaders(w);
  logWriteError(r, w, label);
  w.status = status;
  w.body = "{}";
}

void writeResponse(const Request& r, Response& w, std::string_view label, const util::json::Type* t,
                   const void* rec, int status) {
  applyJSONHeaders(w);
  logWriteError(r, w, label);
  w.status = status;
  util::json::Writer jw;
  util::json::encode(jw, t, rec);
  w.body = jw.take();
  w.body += '\n';
}

}  // namespace util::web
