// Report uploads over HTTP: the web front end and the REST intake in this
// process on a loopback port, storing into a database of their own; a small
// keep-alive client of ours posts reports for many servers at once.
//
//   web_load_bench [CONNINFO [CLIENTS]]   (default: $VANTREL_TEST_PG, 32 clients)
//
// CONNINFO names a cluster where the user may create databases; the
// benchmark creates one and drops it at the end. Each round posts one report
// (about 500 samples) per server: round 0 creates the servers and their
// series, the later rounds add to existing ones. Between rounds the intake's
// clock moves 60 s, so the rate limit passes each server once per round.
// Last, "/ping" (no storage) measures the front end alone. Bounded: at most
// kServers * kRounds reports and kPings pings, and kTimeLimit in all.
// Prints per round: requests, requests/s and latency percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "benchdb.h"
#include "db/maindb.h"
#include "db/pq.h"
#include "support/report_gen.h"
#include "util/json/binding.h"
#include "util/log.h"
#include "util/slug.h"
#include "vantreld/intake/restapi.h"
#include "vantreld/web/webui.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10;
constexpr int kServersPerUser = 40;
constexpr int kServers = kUsers * kServersPerUser;
constexpr int kRounds = 3;
constexpr int kPings = 20000;
constexpr int kDefaultClients = 32;
constexpr int kMaxClients = 256;
constexpr auto kTimeLimit = std::chrono::seconds(120);
constexpr int64_t kAt = 1718281500;

// One keep-alive connection to the loopback server.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { close(); }

  // Posts body (GET when it is empty); the status, or 0 on a transport failure.
  int post(const std::string& path, const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return 0;
      std::string req =
          body.empty()
              ? fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)
              : fmt::format(
                    "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                    path, body.size());
      if (!sendAll(req) || !sendAll(body)) {
        close();
        continue;
      }
      int status = readAnswer();
      if (status > 0) return status;
      close();
    }
    return 0;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close();
      return false;
    }
    buf_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Reads one answer; its status, or 0.
  int readAnswer() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t len = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if (auto p = head.find(name); p != std::string::npos) len = std::strtoull(head.c_str() + p + 18, nullptr, 10);
    bool closeAfter = head.find("\r\nConnection: close") != std::string::npos;
    while (buf_.size() < end + 4 + len)
      if (!fill()) return 0;
    buf_.erase(0, end + 4 + len);
    if (closeAfter) close();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

// The requests of one round and how they went.
struct Load {
  std::vector<double> lat;  // ms per answered or failed request
  int errors = 0;           // answers other than 200, transport failures
  double secs = 0;
};

// clients keep-alive connections share requests 0 .. count-1 (request(i)
// gives path and body) until all are sent or the deadline has passed. Only
// the exchange itself is timed.
Load load(int port, int clients, int count, Clock::time_point deadline,
          const std::function<std::pair<std::string, std::string>(int)>& request) {
  std::atomic<int> next{0}, errors{0};
  std::mutex mu;
  Load out;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Client cl(port);
      std::vector<double> mine;
      for (int i; (i = next++) < count && Clock::now() < deadline;) {
        auto [path, body] = request(i);
        auto s = Clock::now();
        int st = cl.post(path, body);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (st != 200) ++errors;
      }
      std::lock_guard l(mu);
      out.lat.insert(out.lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  out.errors = errors.load();
  return out;
}

// One row of the table; latencies with the given number of decimals.
void printRow(const std::string& label, Load& l, int decimals) {
  std::printf("%-8s %8zu %8.2f %10.1f %9.*f %9.*f %9.*f %9.*f %6d\n", label.c_str(), l.lat.size(), l.secs,
              static_cast<double>(l.lat.size()) / l.secs, decimals, percentile(l.lat, 0.50), decimals,
              percentile(l.lat, 0.90), decimals, percentile(l.lat, 0.99), decimals, percentile(l.lat, 1.0), l.errors);
}

int run(const std::string& benchDSN, int kClients) {
  auto mdb = db::NewMainDB(benchDSN, nullptr);
  if (util::Error err = mdb->Init(); !err.ok()) {
    std::fprintf(stderr, "web_load_bench: storage init: %s\n", err.message().c_str());
    return 1;
  }
  std::vector<std::string> keys;
  for (int u = 0; u < kUsers; ++u) {
    keys.push_back(util::MakeSlug());
    auto id = mdb->UserAdd("Bench", fmt::format("bench{}@example.com", u), "Bench", "x", keys.back(), util::MakeSlug());
    if (!id) {
      std::fprintf(stderr, "web_load_bench: user: %s\n", id.error().message().c_str());
      return 1;
    }
  }

  auto& g = *new vantreld::AppContext();  // outlives the front end's tasks
  util::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  g.config.Set(cfg);
  g.ext = {"http://127.0.0.1/", "/"};
  g.siteConfig[vantreld::kSiteSecretKey] = util::RandomString("abcdefghijklmnop", 16);

  std::atomic<int64_t> round{0};
  auto rest = std::make_shared<vantreld::restAPI>(mdb, g.ext.Full, vantreld::makeAlertEnv(g), [&round] {
    return static_cast<int64_t>(std::time(nullptr)) + 60 * round.load();
  });
  auto ui = std::make_shared<vantreld::webUI>(g);
  if (util::Error err = ui->Start(mdb, rest, vantreld::newWebAPI(mdb, g)); !err.ok()) {
    std::fprintf(stderr, "web_load_bench: start: %s\n", err.message().c_str());
    return 1;
  }
  const int port = ui->port();

  std::printf("%d servers (%d accounts), %d client connections, report of about 500 samples\n", kServers, kUsers,
              kClients);
  std::printf("%-8s %8s %8s %10s %9s %9s %9s %9s %6s\n", "round", "requests", "secs", "per sec", "p50 ms", "p90 ms",
              "p99 ms", "max ms", "errors");
  const auto deadline = Clock::now() + kTimeLimit;
  int status = 0;
  for (int r = 0; r < kRounds && Clock::now() < deadline; ++r) {
    round = r;
    const std::string data = statora::Encode(*testsupport::MakeReport(testsupport::kSmallReport, kAt, r));
    Load l = load(port, kClients, kServers, deadline, [&](int i) {
      return std::pair{std::string("/api/v1/report"), "{\"apikey\":\"" + keys[i % kUsers] + "\",\"server\":\"srv" +
                                                         std::to_string(i) + "\",\"data\":" + data + "}"};
    });
    printRow(r == 0 ? "0 (new)" : std::to_string(r), l, 1);
    if (l.errors > 0) status = 1;
  }

  // The front end alone: "/ping" needs no storage.
  Load l = load(port, kClients, kPings, deadline, [](int) { return std::pair{std::string("/ping"), std::string()}; });
  printRow("ping", l, 2);
  if (l.errors > 0) status = 1;
  ui->Stop();
  mdb->Fini();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 2 ? std::atoi(argv[2]) : kDefaultClients;
  if (clients < 1 || clients > kMaxClients) {
    std::fprintf(stderr, "web_load_bench: CLIENTS must be 1 to %d\n", kMaxClients);
    return 2;
  }
  return bench::withOwnDatabase("web_load_bench", "vantrel_webbench", argc > 1 ? argv[1] : "",
                                [clients](const std::string& benchDSN) { return run(benchDSN, clients); });
}
