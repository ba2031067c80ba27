// A loopback HTTP server that answers from a script and records every
// request, standing in for the web services the daemon calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct Reply {
  int status = 200;
  std::string body;
  std::string location = {};  // Location header when not empty
};

struct SeenRequest {
  std::string method, path, body;
  std::string contentType, connection, authorization;
};

// Answers the replies of the script in turn (the last one repeats) to any
// method and path on 127.0.0.1. Safe to read from the test's thread while
// requests arrive.
class Receiver {
 public:
  explicit Receiver(std::vector<Reply> script);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string url(const std::string& path) const;
  std::vector<SeenRequest> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
