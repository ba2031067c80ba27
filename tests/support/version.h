// The build's version and revision as the programs show them.
#pragma once

#include <regex>
#include <string>

namespace testsupport {

inline const std::string kVersion = VANTREL_VERSION;
inline const std::string kRevision = VANTREL_REVISION;

// The answer of "/ping": "OK <version>/<revision> <load> <threads>".
inline const std::regex& pingAnswer() {
  static const std::regex re = [] {
    const std::string tag = std::regex_replace(kVersion + "/" + kRevision, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                               R"(\$&)");
    return std::regex("OK " + tag + R"( \d+\.\d\d \d+)");
  }();
  return re;
}

}  // namespace testsupport
