// The one place that starts background threads: work that the caller does not
// wait for (alert checks, change alerts, lock files, notifications, mails,
// events). A runner has a limit of tasks running at once and a bounded queue
// of tasks waiting for a slot; a task that finds the queue full is dropped
// with a log line, so no outside load can make the process start threads
// without bound.
//
// Thread safety: every member may be called from any thread, also from
// inside a task. Ownership: a task's function is owned by the runner until it
// ran; the runner's state is shared with its threads, so the runner may be
// destroyed (or the process may exit) while tasks still run and nothing waits
// for them. A task must therefore own what it uses (by value or shared
// pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace util {

struct TaskLimits {
  size_t running = 32;  // tasks running at once, each on a thread of its own
  size_t waiting = 1000;  // tasks queued for a free slot; beyond it they are dropped
};

struct TaskCounts {
  size_t running = 0;   // now
  size_t waiting = 0;   // now
  uint64_t started = 0;  // since the runner was made
  uint64_t dropped = 0;  // since the runner was made
  size_t peakRunning = 0;
  size_t peakWaiting = 0;
};

class TaskRunner {
 public:
  // `name` starts the runner's log lines ("tasks: <name>: ...").
  explicit TaskRunner(std::string name, TaskLimits limits = {});
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs f on a background thread when a slot is free, else queues it. When
  // the queue is full (or no thread can be started) f is dropped with a log
  // line naming `what`, and false is returned. An exception escaping f is
  // logged and dropped.
  bool Go(std::string_view what, std::function<void()> f);

  TaskCounts Counts() const;
  TaskLimits Limits() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process's runner for background work.
TaskRunner& BackgroundTasks();

}  // namespace util
