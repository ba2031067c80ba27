/*
 * Runs functions on detached threads, each of which keeps its slot and takes queued tasks until
 * the queue is empty. Go decides under the mutex whether a task gets a new thread, waits in the
 * queue or is dropped. Runner and threads share the state, which lasts until the last of them lets
 * go.
 */
#include "util/tasks.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "util/log.h"

namespace util {

namespace {

struct Task {
  std::string what;
  std::function<void()> fn;
};

}  // namespace

struct TaskRunner::State {
  std::string name;
  TaskLimits limits;
  // Guards queue and counts; name and limits are fixed by the constructor and read without it.
  mutable std::mutex mu;
  std::deque<Task> queue;
  TaskCounts counts;
};

namespace {

void runOne(const std::string& runner, Task& t) {
  try {
    t.fn();
  } catch (const std::exception& e) {
    VLOG("tasks: {}: {} failed: {}", runner, t.what, e.what());
  } catch (...) {
    VLOG("tasks: {}: {} failed", runner, t.what);
  }
  t.fn = nullptr;  // what it captured goes before the next task starts
}

// A slot's thread: runs its first task, then queued ones until none is left.
void work(std::shared_ptr<TaskRunner::State> s, Task t) {
  while (true) {
    runOne(s->name, t);
    std::lock_guard lk(s->mu);
    // Testing the queue and giving up the slot happen under one lock, so Go cannot queue a task
    // behind a thread that is about to leave.
    if (s->queue.empty()) {
      s->counts.running--;
      return;
    }
    t = std::move(s->queue.front());
    s->queue.pop_front();
    s->counts.waiting = s->queue.size();
    s->counts.started++;
  }
}

}  // namespace

TaskRunner::TaskRunner(std::string name, TaskLimits limits) : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->limits = limits;
  // With no slot at all, Go would queue tasks that no thread ever takes.
  s_->limits.running = std::max<size_t>(limits.running, 1);
}

TaskRunner::~TaskRunner() = default;

bool TaskRunner::Go(std::string_view what, std::function<void()> f) {
  Task t{std::string(what), std::move(f)};
  {
    std::lock_guard lk(s_->mu);
    TaskCounts& c = s_->counts;
    if (c.running >= s_->limits.running) {
      if (s_->queue.size() < s_->limits.waiting) {
        s_->queue.push_back(std::move(t));
        c.waiting = s_->queue.size();
        c.peakWaiting = std::max(c.peakWaiting, c.waiting);
        return true;
      }
      c.dropped++;
      VLOG("tasks: {}: {} dropped: {} running, {} waiting", s_->name, t.what, c.running, c.waiting);
      return false;
    }
    // The slot is taken before the thread exists, so that calls at the same time cannot exceed the
    // limit together.
    c.running++;
    c.started++;
    c.peakRunning = std::max(c.peakRunning, c.running);
  }
  // t is moved from by the time a failed thread start is caught, so the log line needs its own
  // copy.
  std::string name = t.what;
  try {
    std::thread(work, s_, std::move(t)).detach();
    return true;
  } catch (const std::system_error& e) {
    std::lock_guard lk(s_->mu);
    s_->counts.running--;
    s_->counts.started--;
    s_->counts.dropped++;
    VLOG("tasks: {}: {} dropped: cannot start a thread: {}", s_->name, name, e.what());
    return false;
  }
}

TaskCounts TaskRunner::Counts() const {
  std::lock_guard lk(s_->mu);
  return s_->counts;
}

TaskLimits TaskRunner::Limits() const { return s_->limits; }

TaskRunner& BackgroundTasks() {
  // Never destroyed: tasks may still run while the process exits.
  static TaskRunner* r = new TaskRunner("background");
  return *r;
}

}  // namespace util
