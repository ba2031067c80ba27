/*
 * Counts attempts per key in one map under one mutex. No timer closes a window: Try drops a key's
 * run-out entry when that key comes back, and sweeps the others when a new key meets a large map.
 */
#include "vantreld/web/webapi/attempts.h"

#include <algorithm>

namespace vantreld::webapi {

bool AttemptLimiter::Try(const std::string& key, int64_t now) {
  std::lock_guard l(mu_);
  auto it = keys_.find(key);
  if (it != keys_.end() && now - it->second.since >= window_) {
    keys_.erase(it);
    it = keys_.end();
  }
  if (it == keys_.end()) {
    if (keys_.size() >= sweepAt_ || keys_.size() >= maxKeys_) {
      sweep(now);
      // With 3000 entries left the next sweep waits for 6000 (or maxKeys_, if lower); with 100
      // left it waits for 1024.
      sweepAt_ = std::max(kMinSweep, 2 * keys_.size());
      if (keys_.size() >= maxKeys_) keys_.erase(keys_.begin());
    }
    it = keys_.emplace(key, Entry{0, now}).first;
  }
  if (it->second.attempts >= max_) return false;
  it->second.attempts++;
  return true;
}

void AttemptLimiter::Refund(const std::string& key) {
  std::lock_guard l(mu_);
  if (auto it = keys_.find(key); it != keys_.end() && it->second.attempts > 0) it->second.attempts--;
}

void AttemptLimiter::Forget(const std::string& key) {
  std::lock_guard l(mu_);
  keys_.erase(key);
}

// Runs with mu_ already held by Try; locking it again here would deadlock.
void AttemptLimiter::sweep(int64_t now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (now - it->second.since >= window_)
      it = keys_.erase(it);
    else
      ++it;
  }
}

size_t AttemptLimiter::Size() const {
  std::lock_guard l(mu_);
  return keys_.size();
}

}  // namespace vantreld::webapi
