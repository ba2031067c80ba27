// Captures the process log for the lifetime of the object.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "util/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() : cap_(os_) {}

  std::string text() const { return os_.str(); }
  // Every line's message (after the date, time and source location).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(os_.str());
    std::string line;
    while (std::getline(in, line)) {
      // "YYYY/MM/DD HH:MM:SS.ffffff file.cpp:NN message"
      size_t p = line.find(' ');
      if (p != std::string::npos) p = line.find(' ', p + 1);
      if (p != std::string::npos) p = line.find(' ', p + 1);
      out.push_back(p == std::string::npos ? line : line.substr(p + 1));
    }
    return out;
  }
  // Messages that contain `part`.
  std::vector<std::string> with(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& m : messages())
      if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
  }
  void clear() { os_.str(""); }

 private:
  std::ostringstream os_;
  util::log::Capture cap_;
};

}  // namespace testsupport
