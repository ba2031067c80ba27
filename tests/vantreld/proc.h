// Runs the built vantreld as a child process in a temporary root directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/pg.h"
#include "support/process.h"

namespace vtproc {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Polls cond until it holds or a generous deadline passes (a hung daemon
// must not hang the test run).
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The position of each needle in text, in the order given; -1 when missing.
inline std::vector<long> positions(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<long> out;
  for (const auto& n : needles) {
    auto p = text.find(n);
    out.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
  }
  return out;
}

// Asserts that every needle occurs and that they occur in the given order.
inline ::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& needles) {
  long last = -1;
  for (const auto& n : needles) {
    auto p = text.find(n, last < 0 ? 0 : last);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order) \"" << n << "\" in:\n" << text;
    last = static_cast<long>(p);
  }
  return ::testing::AssertionSuccess();
}

// The rows of a query, each row's columns joined by "|".
inline std::vector<std::string> query(const std::string& dsn, const std::string& sql) {
  std::string err;
  std::vector<std::string> rows;
  for (const auto& cols : testsupport::query_rows(dsn, sql, &err)) {
    std::string row;
    for (size_t j = 0; j < cols.size(); ++j) row += (j ? "|" : "") + cols[j];
    rows.push_back(row);
  }
  if (!err.empty()) ADD_FAILURE() << err;
  return rows;
}

// A temporary root directory: etc/, usr/share/vantrel and var/ below it.
class Root {
 public:
  Root() {
    if (tmp_.path().empty()) ADD_FAILURE() << "cannot make a temporary directory";
  }
  const fs::path& dir() const { return dir_; }
  void config(const std::string& text) const { writeFile(dir_ / "etc/vantrel/vantrel.cfg", text); }
  // The checkout's templates and assets, linked in.
  void shareFromCheckout() const {
    fs::create_directories(dir_ / "usr/share");
    fs::create_symlink(fs::path(VANTREL_SOURCE_DIR) / "usr/share/vantrel", dir_ / "usr/share/vantrel");
  }
  std::string log() const { return readFile(dir_ / "var/log/vantrel/vantrel.log"); }

 private:
  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) ADD_FAILURE() << "bind " << path_;
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }
  // The next message; empty after the deadline.
  std::string next() {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "" : std::string(buf, n);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class Daemon {
 public:
  // Starts vantreld (or another built program) with root as its working
  // directory; standard output and error go to files in root. env entries
  // are "NAME=value" added to ours.
  Daemon(const Root& root, std::vector<std::string> args = {}, std::vector<std::string> env = {},
         const std::string& program = "vantreld")
      : root_(root) {
    std::string bin = std::string(VANTREL_BINARY_DIR) + "/" + program;
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("NOTIFY_SOCKET=", 0) != 0) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::string out = (root.dir() / "stdout").string(), err = (root.dir() / "stderr").string();
    std::string cwd = root.dir().string();

    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int r = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(r, 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }

  // The exit status, or -1 when the process did not end by itself in time
  // (it is then killed) or was ended by a signal.
  int wait() {
    int st = waitRaw();
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The signal that ended the process, or -1 when it exited or did not end
  // by itself in time (it is then killed).
  int waitSignal() {
    int st = waitRaw();
    return st != -1 && WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
  // Whether the process is still running.
  bool running() {
    int st = 0;
    if (reaped_) return false;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    return true;
  }
  std::string out() const { return readFile(root_.dir() / "stdout"); }
  std::string err() const { return readFile(root_.dir() / "stderr"); }

 private:
  // The wait status, or -1 after killing a process that did not end in time.
  int waitRaw() {
    int st = 0;
    bool done = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; });
    reaped_ = true;
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      return -1;
    }
    return st;
  }

  const Root& root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The first lines of the configuration of a daemon that serves on
// 127.0.0.1:port over the database, with the external URL extURL.
inline std::string serveConfig(int port, const std::string& dsn, const std::string& extURL) {
  return "Listen = \"127.0.0.1:" + std::to_string(port) + "\"\nDSN = \"" + dsn + "\"\nExtURL = \"" + extURL +
         "\"\n";
}

// Starts vantreld in root and waits until it answers "/ping" at base (e.g.
// "http://127.0.0.1:8080"): the error text with its log, or empty.
inline std::string startServing(std::unique_ptr<Daemon>& d, const Root& root, const std::string& base) {
  d = std::make_unique<Daemon>(root);
  bool up = eventually([&] { return !d->running() || testsupport::http_request("GET", base + "/ping").status == 200; });
  if (!d->running()) return "vantreld ended at start; its log:\n" + root.log() + d->err();
  if (!up) return "vantreld does not answer /ping; its log:\n" + root.log();
  return {};
}

// The daemon started in root with a service-manager socket, up once it has
// said "READY=1"; stopped with SIGTERM when the object goes (unless it has
// ended already).
class ReadyDaemon {
 public:
  // Fails the calling test when the daemon does not get ready.
  void start(const Root& root) {
    notify_ = std::make_unique<NotifySocket>(root.dir() / "notify");
    d_ = std::make_unique<Daemon>(root, std::vector<std::string>{},
                                  std::vector<std::string>{"NOTIFY_SOCKET=" + notify_->path()});
    ASSERT_EQ(notify_->next(), "READY=1") << root.log();
  }
  ~ReadyDaemon() { stop(); }
  void stop() {
    if (!d_) return;
    if (d_->running()) {
      d_->signal(SIGTERM);
      d_->wait();
    }
    d_.reset();
  }
  Daemon* operator->() const { return d_.get(); }
  explicit operator bool() const { return d_ != nullptr; }
  NotifySocket& notify() const { return *notify_; }

 private:
  std::unique_ptr<NotifySocket> notify_;
  std::unique_ptr<Daemon> d_;
};

}  // namespace vtproc

