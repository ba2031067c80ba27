// A metrics storer that keeps every point it is given, for tests that check
// the points a piece of work wrote. Thread-safe: points may arrive from
// background tasks while the test reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "util/metrics/point.h"

namespace testsupport {

class PointStore : public util::metrics::Storer {
 public:
  void Store(std::vector<util::metrics::Point> points) override {
    std::lock_guard lock(mu_);
    for (auto& p : points) points_.push_back(std::move(p));
    cv_.notify_all();
  }
  // The points stored so far.
  std::vector<util::metrics::Point> points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  // The points stored so far once there are at least want (or 10 s have
  // passed), and forgets them.
  std::vector<util::metrics::Point> take(size_t want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return points_.size() >= want; });
    return std::exchange(points_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<util::metrics::Point> points_;
};

}  // namespace testsupport
