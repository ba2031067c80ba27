// Attempts per key within a time window, for secrets short enough to be
// tried one after another (the 5-digit deletion code of a quick view).
//
// Try counts an attempt before it is made, so many requests sent at once
// cannot all pass the test; a key that has used up its attempts is refused
// until the window, counted from its first attempt, has run out. Safe
// across threads. Bounded: entries whose window has run out are swept
// whenever the map has doubled since the last sweep, and when the map is
// still full after a sweep an arbitrary entry makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantreld::webapi {

class AttemptLimiter {
 public:
  AttemptLimiter(int maxAttempts, int64_t window, size_t maxKeys)
      : max_(maxAttempts), window_(window), maxKeys_(maxKeys) {}

  // True, counting the attempt, while the key has attempts left at now
  // (Unix seconds); false, counting nothing, once they are used up.
  bool Try(const std::string& key, int64_t now);
  // Gives back an attempt whose outcome said nothing about the secret.
  void Refund(const std::string& key);
  // Drops the key (its secret was found and is used up).
  void Forget(const std::string& key);

  size_t Size() const;

 private:
  struct Entry {
    int attempts = 0;
    int64_t since = 0;  // the first attempt of the window
  };
  void sweep(int64_t now);

  const int max_;
  const int64_t window_;
  const size_t maxKeys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
  size_t sweepAt_ = kMinSweep;
  static constexpr size_t kMinSweep = 1024;
};

}  // namespace vantreld::webapi
