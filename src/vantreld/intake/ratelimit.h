// The per-key report rate limit of the REST intake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantreld {

// Unix seconds now; replaceable so tests can move time.
using Clock = std::function<int64_t()>;
int64_t UnixNow();

// Remembers, per key, the second at which the last report passed. A report
// passes when at least `window` seconds have gone by since then; passing
// records its own second. Test and record are one step under a lock, so two
// reports arriving together cannot both pass.
//
// Entries whose window has run out answer exactly like absent ones, so they
// are dropped whenever the map has doubled since the last sweep: the map
// holds about the keys seen within one window, not every key ever sent.
class RateLimiter {
 public:
  static constexpr int64_t kWindow = 55;

  explicit RateLimiter(int64_t window = kWindow) : window_(window) {}

  // True when the report passes (and now is recorded); false: too soon,
  // nothing changes.
  bool Allow(const std::string& key, int64_t now);

  size_t Size() const;

 private:
  void sweep(int64_t now);

  const int64_t window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_;
  size_t sweepAt_ = kMinSweep;
  static constexpr size_t kMinSweep = 1024;
};

}  // namespace vantreld
