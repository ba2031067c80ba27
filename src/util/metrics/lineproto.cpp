/*
 * Turns metric points into InfluxDB line protocol and writes them to a server. NewLinePoint checks
 * and escapes a point into a key, a list of fields and a time, which String later joins into one
 * line. The UDP client packs lines into datagrams and uses Split to spread a large point over
 * several, while the HTTP client posts a whole batch as one body. Each client guards its socket or
 * handle with a mutex, so Close waits for a running Write, and a Write after Close returns an
 * error.
 */
#include "util/metrics/lineproto.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/config.h"
#include "util/curl.h"

namespace util::metrics {

namespace {

// The server reads a backslash as escaping the character after it (where it
// finds the line's end) or as escaping a delimiter when the character before
// a delimiter is a backslash (where it splits the line): a backslash before a
// delimiter or at the end of a name would be read differently by the two and
// break the line (over UDP, the whole datagram). A line break ends the line.
Error checkName(std::string_view what, std::string_view s, std::string_view special) {
  if (s.find('\n') != std::string_view::npos) return errorf("{} {:?} contains a line break", what, s);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (i + 1 == s.size()) return errorf("{} {:?} ends with a backslash", what, s);
    // Escaping would turn a backslash and a comma into two backslashes and a comma, which the two
    // readings described above take differently, so the name is refused instead of being altered.
    if (special.find(s[i + 1]) != std::string_view::npos) {
      return errorf("{} {:?} has a backslash before {:?}", what, s, s[i + 1]);
    }
  }
  return {};
}

constexpr std::string_view kMeasurementSpecial = ", ";
// Keys and tag values also escape the equals sign, because it separates a key from its value; in a
// measurement name it has no such role.
constexpr std::string_view kKeySpecial = ", =";

void escapeInto(std::string& out, std::string_view s, std::string_view special) {
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// Time range the server accepts (its minimum and maximum nanosecond times).
constexpr int64_t kMinNanoTime = std::numeric_limits<int64_t>::min() + 2;
constexpr int64_t kMaxNanoTime = std::numeric_limits<int64_t>::max() - 1;

}  // namespace

Result<LinePoint> NewLinePoint(std::string_view name, const std::map<std::string, std::string>* tags,
                               const std::map<std::string, FieldValue>* fields, Time at) {
  if (name.empty()) return Error("point without measurement name");
  if (!fields || fields->empty()) return Error("point without fields is unsupported");
  if (auto e = checkName("measurement", name, kMeasurementSpecial); !e.ok()) return e;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  if (ns < kMinNanoTime || ns > kMaxNanoTime) return errorf("time outside range: {}", ns);

  LinePoint p;
  p.ns = ns;
  escapeInto(p.key, name, kMeasurementSpecial);
  if (tags) {
    for (const auto& [k, v] : *tags) {
      // Skipped before the name checks, so a tag with an empty value cannot fail the point through
      // its key.
      if (k.empty() || v.empty()) continue;
      if (auto e = checkName("tag key", k, kKeySpecial); !e.ok()) return e;
      if (auto e = checkName("tag value", v, kKeySpecial); !e.ok()) return e;
      p.key += ',';
      escapeInto(p.key, k, kKeySpecial);
      p.key += '=';
      escapeInto(p.key, v, kKeySpecial);
    }
  }
  for (const auto& [k, v] : *fields) {
    if (k.empty()) return Error("all fields must have non-empty names");
    if (auto e = checkName("field key", k, kKeySpecial); !e.ok()) return e;
    std::string f;
    escapeInto(f, k, kKeySpecial);
    f += '=';
    if (const auto* i = std::get_if<int64_t>(&v)) {
      // The trailing i marks an integer in line protocol; a bare number would be stored as a
      // float.
      fmt::format_to(std::back_inserter(f), "{}i", *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      if (std::isnan(*d)) return errorf("NaN is an unsupported value for field {}", k);
      if (std::isinf(*d)) return errorf("+/-Inf is an unsupported value for field {}", k);
      // This gives the shortest text that reads back as the same double, so 0.1 is written as 0.1.
      fmt::format_to(std::back_inserter(f), "{}", *d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      f += *b ? "true" : "false";
    } else {
      f += '"';
      // Within quotes only the backslash and the quote need escaping. Spaces, commas and line
      // breaks may stand as they are, which is why checkName is not applied to string values.
      escapeInto(f, std::get<std::string>(v), "\\\"");
      f += '"';
    }
    p.fields.push_back(std::move(f));
  }
  return p;
}

// With key "cpu,host=a", fields "x=1i" and "y=2" and time 5 the line is "cpu,host=a x=1i,y=2 5".
// Both clients add the newline themselves.
std::string LinePoint::String() const {
  std::string s = key;
  s += ' ';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ',';
    s += fields[i];
  }
  fmt::format_to(std::back_inserter(s), " {}", ns);
  return s;
}

// Fills each piece with fields in their order and starts a new one when the next field would not
// fit. No field is lost or cut: a field too large for any piece gets a piece of its own, and the
// caller has to deal with its size.
std::vector<LinePoint> LinePoint::Split(size_t maxSize) const {
  std::vector<LinePoint> out;
  // The 2 stands for the spaces before and after the field list; together with the key and the
  // time they are paid for again in each piece.
  const size_t base = key.size() + 2 + fmt::formatted_size("{}", ns);
  LinePoint cur{key, {}, ns};
  size_t size = base;
  for (const auto& f : fields) {
    // The 1 is the comma before a further field. With a base of 31, a limit of 60 and fields of 12
    // bytes, the size goes to 43, then 56; a third field would make 69, so it opens a new piece.
    // The check for an empty piece keeps an oversized field from pushing out a piece without
    // fields.
    if (!cur.fields.empty() && size + 1 + f.size() > maxSize) {
      out.push_back(std::move(cur));
      cur = LinePoint{key, {}, ns};
      size = base;
    }
    size += (cur.fields.empty() ? 0 : 1) + f.size();
    cur.fields.push_back(f);
  }
  if (!cur.fields.empty()) out.push_back(std::move(cur));
  return out;
}

Result<BatchPoints> NewBatchPoints(BatchPointsConfig conf) {
  static constexpr std::string_view kPrecisions[] = {"", "ns", "n", "us", "u", "ms", "s", "m", "h"};
  bool ok = false;
  for (auto p : kPrecisions) ok = ok || conf.Precision == p;
  if (!ok) return errorf("unknown precision {:?}", conf.Precision);
  return BatchPoints{std::move(conf), {}};
}

// ---- UDP ----

namespace {

// Owns a connected UDP socket. The descriptor is -1 once closed, which makes Write fail and a
// second Close, such as the one from the destructor, do nothing.
class UDPClient : public LineClient {
 public:
  UDPClient(int fd, std::string addr, size_t payload) : fd_(fd), addr_(std::move(addr)), payload_(payload) {}
  ~UDPClient() override { Close(); }

  Error Write(const BatchPoints& bp) override {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return Error("udp client closed");
    std::string buf;
    Error first;
    // Only the first error is kept for the caller; the remaining lines are still sent, so one bad
    // line does not cost the whole batch.
    auto keep = [&first](Error e) {
      if (first.ok()) first = std::move(e);
    };
    auto flush = [&] {
      if (buf.empty()) return;
      if (auto e = send(buf); !e.ok()) keep(std::move(e));
      buf.clear();
    };
    auto add = [&](std::string line) {
      line += '\n';
      // Sends what is waiting before the new line would overflow the datagram: at a payload of
      // 512, a buffer of 400 and a line of 120 would make 520, so the 400 go out and the line
      // starts the next datagram. A line is never divided between datagrams, since each one is
      // parsed by itself.
      if (!buf.empty() && buf.size() + line.size() > payload_) flush();
      if (line.size() > payload_) {
        keep(errorf("dropped a line of {} bytes, larger than a datagram of {} bytes", line.size(),
                    payload_));
        return;
      }
      buf += line;
    };
    for (const auto& p : bp.points) {
      std::string line = p.String();
      // The added byte is the newline, so a line of exactly payload_ - 1 bytes still goes out
      // whole.
      if (line.size() + 1 <= payload_) {
        add(std::move(line));
        continue;
      }
      // One byte less than the payload leaves room for the newline of each piece. A piece that is
      // still too large, holding a single long field, is dropped and reported by add.
      for (const auto& piece : p.Split(payload_ - 1)) add(piece.String());
    }
    flush();
    return first;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Error send(const std::string& b) {
    // A send interrupted by a signal is repeated. Any other result ends the loop: a datagram is
    // sent whole or not at all, so there is no remainder to handle.
    for (;;) {
      ssize_t n = ::send(fd_, b.data(), b.size(), 0);
      if (n >= 0) return {};
      if (errno != EINTR) return errorf("write udp {}: {}", addr_, std::strerror(errno));
    }
  }

  std::mutex mu_;
  int fd_;
  std::string addr_;
  size_t payload_;
};

// The limit of five digits keeps std::stoi in the caller from overflowing, and the digit test
// rejects signs and spaces that it would accept.
bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<LineClient>> NewUDPClient(std::string_view addr, size_t payloadSize) {
  // The smallest line needs one byte besides its newline, and Write passes payloadSize - 1 to
  // Split.
  if (payloadSize < 2) return errorf("payload size {} too small", payloadSize);
  // The last colon separates the port, so that "[::1]:port" is divided after the bracket and not
  // inside the IPv6 address.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errorf("address {}: missing port in address", addr);
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return errorf("address {}: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets, an IPv6 address and its port cannot be told apart.
    return errorf("address {}: too many colons in address", addr);
  }
  if (host.find_first_of("/?#@ ") != std::string_view::npos) return errorf("address {}: invalid host", addr);
  if (!allDigits(port) || std::stoi(std::string(port)) > 65535) return errorf("address {}: invalid port", addr);
  std::string h = host.empty() ? "127.0.0.1" : std::string(host);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port is already known to be a number, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(h.c_str(), std::string(port).c_str(), &hints, &res); rc != 0) {
    return errorf("lookup {}: {}", h, gai_strerror(rc));
  }
  // IPv4 addresses first, so that a host name reaches an IPv4 listener.
  std::vector<const addrinfo*> order;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) order.push_back(ai);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family != AF_INET) order.push_back(ai);
  Error last = errorf("dial udp {}: no address", addr);
  int fd = -1;
  // Takes the first address that gives a connected socket. Connecting a UDP socket only fixes the
  // peer and sends nothing, so success here does not mean that a server is listening. When all
  // addresses fail, last holds the error of the final one tried.
  for (const addrinfo* ai : order) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errorf("dial udp {}: {}", addr, std::strerror(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last = errorf("dial udp {}: {}", addr, std::strerror(errno));
    ::close(fd);
    fd = -1;
  }
  // Freed only after the loop, because order points into this list.
  freeaddrinfo(res);
  if (fd < 0) return last;
  return std::unique_ptr<LineClient>(new UDPClient(fd, std::string(addr), payloadSize));
}

// ---- HTTP ----

namespace {

// Keeps at most the first 4096 bytes of a reply for error messages but reports all bytes as taken,
// since libcurl aborts the transfer on a smaller count. With 4000 bytes held and 200 arriving, 96
// are appended and 200 returned.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() < 4096) body->append(data, std::min(len, 4096 - body->size()));
  return len;
}

// Keeps one curl handle for all writes, so that connections can be reused between batches. The
// order of the fields matters: shown_ is computed from base_ and must be declared after it.
class HTTPClient : public LineClient {
 public:
  HTTPClient(std::unique_ptr<CurlEasy> curl, HTTPConfig conf, std::string base)
      : curl_(std::move(curl)), conf_(std::move(conf)), base_(std::move(base)), shown_(MaskURL(base_)) {}
  ~HTTPClient() override { Close(); }

  Error Write(const BatchPoints& bp) override {
    std::lock_guard lk(mu_);
    if (!curl_) return Error("http client closed");
    // An empty batch counts as written, without a request.
    if (bp.points.empty()) return {};
    std::string body;
    for (const auto& p : bp.points) {
      body += p.String();
      body += '\n';
    }
    // The names go into the query string, so they are percent-encoded. escape uses the curl handle
    // and may run only after the check for a closed client above.
    std::string url = base_ + "/write?db=" + escape(bp.conf.Database);
    if (!bp.conf.RetentionPolicy.empty()) url += "&rp=" + escape(bp.conf.RetentionPolicy);
    if (!bp.conf.Precision.empty()) url += "&precision=" + escape(bp.conf.Precision);
    if (!bp.conf.WriteConsistency.empty()) url += "&consistency=" + escape(bp.conf.WriteConsistency);

    CURL* h = curl_->get();
    std::string resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A header name with nothing after the colon removes the header; otherwise libcurl would label
    // the POST body as form data.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
    // Clears the options of the previous write, whose pointers lead to locals that are gone by
    // now, while live connections stay open for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty string also overrides proxies set through environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs, which matters because writes run on a
    // background thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so it must stay unchanged until the transfer has ended.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vantrel");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(conf_.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(conf_.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!conf_.Username.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, conf_.Username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, conf_.Password.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      return errorf("post {}/write: {}", shown_, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // InfluxDB answers a successful write with 204. Any other reply becomes an error that carries
    // the server's own text, without its trailing line breaks.
    if (status != 200 && status != 204) {
      while (!resp.empty() && (resp.back() == '\n' || resp.back() == '\r')) resp.pop_back();
      return errorf("post {}/write: status {}: {}", shown_, status, resp);
    }
    return {};
  }

  void Close() override {
    std::lock_guard lk(mu_);
    curl_.reset();
  }

 private:
  std::string escape(const std::string& s) {
    char* e = curl_easy_escape(curl_->get(), s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
  }

  std::mutex mu_;
  std::unique_ptr<CurlEasy> curl_;  // null once closed
  HTTPConfig conf_;
  std::string base_;   // server URL without trailing "/"; may carry credentials
  std::string shown_;  // base_ for messages, password masked
};

}  // namespace

Result<std::unique_ptr<LineClient>> NewHTTPClient(const HTTPConfig& conf) {
  std::string_view a = conf.Addr;
  auto sep = a.find("://");
  std::string scheme(sep == std::string_view::npos ? "" : a.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An address without "://" leaves the scheme empty and fails here, so sep is a valid position
  // from this point on.
  if (scheme != "http" && scheme != "https") {
    return errorf("unsupported protocol scheme {:?}, the address must start with http:// or https://",
                  scheme);
  }
  std::string_view rest = a.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Skips a user name and password before the host, so that an address with credentials but no
  // host is still refused.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return errorf("address {}: missing host", conf.Addr);
  // libcurl takes zero as no limit at all; a write that never ended would also block
  // InfluxDB::Close, which joins the sender thread.
  if (conf.Timeout.count() <= 0) return Error("http time-out must be positive");

  curlGlobalInit();
  auto curl = std::make_unique<CurlEasy>();
  if (!*curl) return Error("cannot make an http client");
  std::string base = scheme + "://" + std::string(rest);
  // Write appends its own path and query, so a query or fragment in the address is cut off and
  // then trailing slashes are removed: a path of "/db/?x=1" is left as "/db". The search starts
  // behind the scheme and its "://".
  if (auto q = base.find_first_of("?#", scheme.size() + 3); q != std::string::npos) base.resize(q);
  while (base.ends_with('/')) base.pop_back();
  return std::unique_ptr<LineClient>(new HTTPClient(std::move(curl), conf, std::move(base)));
}

}  // namespace util::metrics
