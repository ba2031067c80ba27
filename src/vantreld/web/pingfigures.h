// The process figures that "/ping" shows: bytes the allocator has handed out
// and the number of threads. Reading them costs a walk of the allocator's
// arenas and a read of /proc, so they are read at most once a second and the
// last reading is shown in between.
//
// Safe across threads: any number may call get() at once; one of them takes
// the new reading when the old one is a second old or older, the others show
// the old one meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vantreld {

struct ProcessFigures {
  double allocatedMiB = 0;
  int threads = 0;
};

// This process's figures, read now: mallinfo2() and /proc/self/status.
ProcessFigures readProcessFigures();

class PingFigures {
 public:
  using Reader = std::function<ProcessFigures()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kMaxAge{1};

  // Tests hand in a reader that counts and a clock of their own.
  explicit PingFigures(Reader read = readProcessFigures, Now now = std::chrono::steady_clock::now);

  ProcessFigures get();

 private:
  const Reader read_;
  const Now now_;
  // Nanoseconds of the steady clock at which the reading is due again;
  // INT64_MIN before the first one.
  std::atomic<int64_t> due_{INT64_MIN};
  std::atomic<double> mib_{0};
  std::atomic<int> threads_{0};
  // Set once the first reading is stored; callers that lose the race for
  // the first reading wait for it instead of showing zeros.
  std::atomic<bool> ready_{false};
};

}  // namespace vantreld
