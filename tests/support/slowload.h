// Load of slow and idle clients beside normal ones, against an HTTP server on
// the loopback interface: connections that send nothing, connections that
// send a request body one byte a second, and a few clients that post reports
// and open pages. Slow connections that the server closes are opened again,
// so the pressure lasts the whole run. Bounded in count; runs until stopped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace slowload {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;                    // on 127.0.0.1
  int idle = 200;                  // connections that send nothing
  int trickle = 100;               // connections sending a body one byte a second
  int normal = 4;                  // client threads posting reports and opening pages
  std::chrono::seconds duration{20};      // of run()
  std::chrono::seconds requestLimit{30};  // a normal request taking longer counts as failed
  // The upload body of a normal client's n-th report.
  std::function<std::string(int client, int n)> reportBody;
  // Opened in turn by the normal clients: path, extra header lines ("Name:
  // value\r\n"), expected status.
  struct Page {
    std::string path;
    std::string headers;
    int status = 200;
  };
  std::vector<Page> pages{{"/ping", "", 200}};
};

struct Result {
  // Connections open on the server's side (the kernel's count of established
  // connections to its port: the slow ones plus at most one per normal
  // client), sampled ten times a second.
  int maxServerConns = 0;     // most at one moment
  double avgServerConns = 0;  // on average after the first second
  long slowOpened = 0;        // slow connections made (first ones and reopened ones)
  long closedByServer = 0;    // slow connections that the server closed
  long normalOK = 0;          // normal requests answered with the expected status
  long normalFailed = 0;      // no answer in time, or another status
  double p50Ms = 0, p99Ms = 0, maxMs = 0;  // latency of the normal requests
  std::vector<std::string> failures;       // the first few, for messages
};

namespace detail {

// Established TCP connections whose local port is port (the server's side
// of loopback connections to it).
inline int serverConns(int port) {
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(path, "r");
    if (!f) continue;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) {
      std::fclose(f);
      continue;
    }
    while (std::fgets(line, sizeof line, f)) {
      // "  sl  local_address rem_address   st ..."; addresses are HEX:PORT.
      char local[128], remote[128];
      unsigned st = 0;
      if (std::sscanf(line, "%*s %127s %127s %x", local, remote, &st) != 3) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon && std::strtol(colon + 1, nullptr, 16) == port && st == 1) n++;
    }
    std::fclose(f);
  }
  return n;
}

inline int connectLoopback(int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request with "Connection: close"; the status code, or 0 when no
// answer came in time.
inline int request(int port, const std::string& method, const std::string& path, const std::string& headers,
                   const std::string& body, std::chrono::milliseconds limit, std::string* err) {
  auto end = Clock::now() + limit;
  int fd = connectLoopback(port, false);
  if (fd < 0) {
    *err = "connect failed";
    return 0;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto left = [&] {
    return static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  size_t off = 0;
  while (off < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) break;
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  while (off == req.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left()) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos) break;  // the status line is all we need
  }
  ::close(fd);
  if (off != req.size()) {
    *err = "request not sent in time";
    return 0;
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) {
    *err = got.empty() ? "no answer in time" : "bad answer: " + got.substr(0, 40);
    return 0;
  }
  return std::atoi(got.c_str() + 9);
}

}  // namespace detail

// The load, running on threads of its own from construction until stop():
// the normal clients go round until stopped, and the slow connections that
// the server closes are opened again. The counters may be read meanwhile.
class Load {
 public:
  explicit Load(Options o)
      : o_(std::move(o)), slow_(static_cast<size_t>(o_.idle + o_.trickle)), rounds_(static_cast<size_t>(o_.normal)) {
    for (size_t i = 0; i < slow_.size(); i++) slow_[i].trickle = static_cast<int>(i) >= o_.idle;
    start_ = Clock::now();
    for (int k = 0; k < o_.normal; k++) threads_.emplace_back([this, k] { normalClient(k); });
    threads_.emplace_back([this] { slowClients(); });
  }
  ~Load() { stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Connections open at the server now (see Result::maxServerConns).
  int serverConns() const { return detail::serverConns(o_.port); }
  // Slow connections asked for (idle and trickling).
  int slowWanted() const { return static_cast<int>(slow_.size()); }
  // Slow connections that the server has closed at least once each.
  int slowClosedOnce() const { return closedOnce_; }
  // The fewest rounds (one request per page, each after a report) that any
  // normal client has finished.
  long normalRounds() const {
    long least = -1;
    for (const auto& r : rounds_) least = least < 0 ? r.load() : std::min(least, r.load());
    return std::max(0L, least);
  }

  // Stops the clients, closes the slow connections and gives the figures.
  Result stop() {
    if (!stop_.exchange(true))
      for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    Result r = res_;
    r.slowOpened = slowOpened_;
    r.closedByServer = closedByServer_;
    r.avgServerConns = samples_ ? static_cast<double>(sampleSum_) / samples_ : 0;
    std::vector<double> lat = lat_;
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      r.p50Ms = lat[lat.size() / 2];
      r.p99Ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
      r.maxMs = lat.back();
    }
    return r;
  }

 private:
  struct Slow {
    int fd = -1;
    bool trickle = false;
    bool sentHead = false;
    bool closedOnce = false;
    Clock::time_point nextByte;
  };

  void record(const std::string& what, int status, int want, double ms, const std::string& err) {
    std::lock_guard lock(mu_);
    lat_.push_back(ms);
    if (status == want) {
      res_.normalOK++;
    } else {
      res_.normalFailed++;
      if (res_.failures.size() < 10)
        res_.failures.push_back(what + ": " + (status ? "status " + std::to_string(status) : err));
    }
  }

  // A report, then a page, again and again.
  void normalClient(int k) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(o_.requestLimit);
    for (int n = 0; !stop_; n++) {
      std::string err;
      auto t = Clock::now();
      int st = detail::request(o_.port, "POST", "/api/v1/report", "", o_.reportBody(k, n), limit, &err);
      record("report", st, 200, std::chrono::duration<double, std::milli>(Clock::now() - t).count(), err);
      const auto& page = o_.pages[static_cast<size_t>(n) % o_.pages.size()];
      t = Clock::now();
      st = detail::request(o_.port, "GET", page.path, page.headers, "", limit, &err);
      record(page.path, st, page.status, std::chrono::duration<double, std::milli>(Clock::now() - t).count(), err);
      if ((static_cast<size_t>(n) + 1) % o_.pages.size() == 0) rounds_[static_cast<size_t>(k)]++;
    }
  }

  void open(Slow& s) {
    s.fd = detail::connectLoopback(o_.port, true);
    s.sentHead = false;
    s.nextByte = Clock::now();
    if (s.fd >= 0) slowOpened_++;
  }

  // All slow connections, on one thread.
  void slowClients() {
    const std::string head =
        "POST /api/v1/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{";
    // Opened a few at a time, as real clients arrive, rather than in one burst.
    size_t opened = 0;
    auto nextSample = Clock::now();
    while (!stop_) {
      for (int k = 0; k < 25 && opened < slow_.size(); k++) open(slow_[opened++]);
      std::vector<pollfd> fds;
      for (size_t i = 0; i < opened; i++) fds.push_back({slow_[i].fd, static_cast<short>(POLLIN), 0});
      ::poll(fds.data(), fds.size(), 50);
      auto now = Clock::now();
      for (size_t i = 0; i < opened; i++) {
        auto& s = slow_[i];
        if (s.fd < 0) {
          open(s);
          continue;
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[512];
          ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {  // closed by the server (or refused)
            ::close(s.fd);
            closedByServer_++;
            if (!s.closedOnce) {
              s.closedOnce = true;
              closedOnce_++;
            }
            open(s);
            continue;
          }
        }
        if (s.trickle && now >= s.nextByte) {
          const char* p = s.sentHead ? " " : head.c_str();
          size_t len = s.sentHead ? 1 : head.size();
          ssize_t n = ::send(s.fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n == static_cast<ssize_t>(len)) s.sentHead = true;
          // Until the connection is up the head is tried again soon.
          s.nextByte = now + (s.sentHead ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(50));
        }
      }
      if (now >= nextSample) {
        int conns = detail::serverConns(o_.port);
        std::lock_guard lock(mu_);
        res_.maxServerConns = std::max(res_.maxServerConns, conns);
        if (now - start_ >= std::chrono::seconds(1)) {
          sampleSum_ += conns;
          samples_++;
        }
        nextSample = now + std::chrono::milliseconds(100);
      }
    }
    for (auto& s : slow_)
      if (s.fd >= 0) ::close(s.fd);
  }

  const Options o_;
  std::vector<Slow> slow_;  // the slow-client thread's own
  std::vector<std::atomic<long>> rounds_;  // per normal client
  std::atomic<int> closedOnce_{0};
  std::atomic<long> slowOpened_{0}, closedByServer_{0};
  std::atomic<bool> stop_{false};
  Clock::time_point start_;
  std::mutex mu_;  // guards res_, lat_ and the samples
  Result res_;
  std::vector<double> lat_;
  long samples_ = 0, sampleSum_ = 0;
  std::vector<std::thread> threads_;
};

// The load for o.duration; the figures.
inline Result run(const Options& o) {
  Load load(o);
  std::this_thread::sleep_for(o.duration);
  return load.stop();
}

}  // namespace slowload
