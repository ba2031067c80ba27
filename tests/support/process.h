// Child processes and scratch directories for tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A child process whose standard output is a pipe. Terminated (SIGTERM, then
// waited for) when the object goes away.
class Process {
 public:
  Process() = default;
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv; returns the error text or empty.
  std::string start(const std::vector<std::string>& argv);
  // One line of the child's standard output (without the newline); empty
  // when the child closed it or nothing came within the guard time.
  std::string readLine(int guardMs = 30000);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A fresh directory under VANTREL_TEST_TMP (or /tmp), removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command, giving its exit status (-1 when it could not run).
int runShell(const std::string& cmd);

}  // namespace testsupport
