/*
 * Keeps a list of jobs with their next due times and launches each when its time comes. Add works
 * out the first time; loop, on the thread made by Start, sleeps until the earliest entry is due,
 * launches what is due and moves those entries on. The mutex guards the entries and both flags,
 * and the condition variable wakes the loop early for a new entry or a stop.
 */
#include "util/cron/scheduler.h"

#include <exception>

#include "util/log.h"
#include "util/tasks.h"

namespace util::cron {

namespace {

Seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// One run through the process's bounded task runner.
void launch(const std::function<void()>& job) {
  BackgroundTasks().Go("scheduled job", [job] { runCatching(job); });
}

}  // namespace

void runCatching(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    VLOG("cron: job run failed: {}", e.what());
  } catch (...) {
    VLOG("cron: job run failed");
  }
}

Scheduler::~Scheduler() { Stop(); }

util::Error Scheduler::Add(std::string_view spec, std::function<void()> job) {
  auto s = Parse(spec);
  if (!s.ok()) return s.error();
  auto next = (*s)->Next(nowSeconds());
  if (!next) return util::errorf("the expression '{}' gives no time", spec);
  std::lock_guard lk(mu_);
  entries_.push_back(Entry{*s, std::move(job), *next});
  cv_.notify_all();
  return {};
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  // stop_ is never cleared, so a stopped Scheduler cannot be started again.
  if (running_ || stop_) return;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined without the lock, since loop needs mu_ to wake and see stop_.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  running_ = false;
}

bool Scheduler::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void Scheduler::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lk, [this] { return stop_ || !entries_.empty(); });
      continue;
    }
    Seconds first = entries_.front().next;
    for (const auto& e : entries_) first = std::min(first, e.next);
    Seconds now = nowSeconds();
    if (first > now) {
      // No predicate: after any wake, early or not, the loop checks stop_ and looks for the
      // earliest time afresh.
      cv_.wait_until(lk, first);
      continue;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->next > now) {
        ++it;
        continue;
      }
      // Launched once however many times were missed: an hourly job due at 10:00 and seen at 13:20
      // runs once, and its next time becomes 14:00.
      launch(it->job);
      // After a long pause (suspend, clock set forward) the missed runs are
      // not made up: the next run is the first one after now.
      auto next = it->schedule->Next(std::max(it->next, now));
      if (next) {
        it->next = *next;
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }
  }
}

}  // namespace util::cron
