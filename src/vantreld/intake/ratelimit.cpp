/*
 * Keeps the last passing second per key under one mutex and sweeps expired keys when a new key
 * finds the map at its threshold.
 */
#include "vantreld/intake/ratelimit.h"

#include <algorithm>
#include <chrono>

namespace vantreld {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool RateLimiter::Allow(const std::string& key, int64_t now) {
  std::lock_guard l(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    // With window 55 and a pass at 100, 154 is refused (99 < 100) and 155 passes.
    if (now - window_ < it->second) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= sweepAt_) {
    sweep(now);
    // 2000 keys left set the threshold to 4000; 100 left give 1024.
    sweepAt_ = std::max(kMinSweep, 2 * last_.size());
  }
  last_.emplace(key, now);
  return true;
}

void RateLimiter::sweep(int64_t now) {
  for (auto it = last_.begin(); it != last_.end();) {
    if (now - window_ < it->second)
      ++it;
    else
      it = last_.erase(it);
  }
}

size_t RateLimiter::Size() const {
  std::lock_guard l(mu_);
  return last_.size();
}

}  // namespace vantreld
