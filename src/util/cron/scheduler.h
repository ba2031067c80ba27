// The clock loop behind Cron: jobs with their schedules, each due run on a
// thread of its own.
//
// Thread safety: Add before Start; Start and Stop from one thread (the
// owner's). Runs may overlap, also runs of one job. Ownership: the loop
// thread is owned and joined by Stop (or the destructor); run threads are
// detached and own their job function (a copy), so a run may outlive the
// scheduler; whoever needs to wait for runs counts them in the job itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "util/cron/spec.h"
#include "util/result.h"

namespace util::cron {

// Runs job; an exception that escapes it is logged with the prefix "cron: "
// and goes no further.
void runCatching(const std::function<void()>& job);

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job on the expression spec; the expression's error, or an error
  // when it gives no time at all.
  util::Error Add(std::string_view spec, std::function<void()> job);
  // Starts the loop on its own thread.
  void Start();
  // No further runs begin; returns once the loop has ended. Runs under way
  // go on.
  void Stop();
  bool running() const;

 private:
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> job;
    Seconds next;
  };
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace util::cron
