// The scheduler's job table as read from the configuration file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace util::cron {

struct JobConfig {
  std::string Spec;                   // cron expression or descriptor
  std::vector<std::string> Commands;  // command lines, run in order
  bool operator==(const JobConfig&) const = default;
};

// Job name to job.
using Config = std::map<std::string, JobConfig>;

}  // namespace util::cron
