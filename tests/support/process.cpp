/*
 * Starts child programs whose output a test reads line by line through a pipe, and handles scratch
 * directories and shell commands. Reading fills a buffer that outlives the call, so one read may
 * serve several lines. Stopping resets the pid and the descriptor, which makes a second stop, such
 * as the destructor's, do nothing.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

std::string Process::start(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit keeps the child from running the parent's exit handlers
    // or flushing its copied stdio buffers.
    _exit(127);
  }
  // While the parent held a write end, reads would never see the end of the child's output.
  close(fds[1]);
  pid_ = pid;
  out_ = fds[0];
  return {};
}

std::string Process::readLine(int guardMs) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, guardMs);
    if (r <= 0) return {};
    char tmp[512];
    ssize_t n = read(out_, tmp, sizeof tmp);
    if (n <= 0) return {};
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

void Process::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("VANTREL_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vt-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl now holds the real name. On failure path_
  // stays empty and the destructor removes nothing.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int runShell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // A shell ended by a signal has no exit status and gives -1 too.
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

}  // namespace testsupport
