/*
 * Reads the process's memory and thread figures and caches them in atomics, so that concurrent
 * callers share one reading per interval without a lock.
 */
#include "vantreld/web/pingfigures.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace vantreld {

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  struct mallinfo2 mi = mallinfo2();
  f.allocatedMiB = static_cast<double>(mi.uordblks + mi.hblkhd) / 1048576.0;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The count follows the 8 characters of "Threads:"; atoi skips the blanks before it.
    if (line.rfind("Threads:", 0) == 0) {
      f.threads = std::atoi(line.c_str() + 8);
      break;
    }
  }
  return f;
}

PingFigures::PingFigures(Reader read, Now now) : read_(std::move(read)), now_(std::move(now)) {}

ProcessFigures PingFigures::get() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  int64_t due = due_.load(std::memory_order_acquire);
  // Moving the due time forward before reading lets one caller win; the others fail the exchange
  // and use the stored figures.
  if (now >= due &&
      due_.compare_exchange_strong(due, now + std::chrono::nanoseconds(kMaxAge).count(), std::memory_order_acq_rel)) {
    ProcessFigures f = read_();
    mib_.store(f.allocatedMiB, std::memory_order_relaxed);
    threads_.store(f.threads, std::memory_order_relaxed);
    // Released after both figures, so whoever sees true also sees them.
    ready_.store(true, std::memory_order_release);
    return f;
  }
  while (!ready_.load(std::memory_order_acquire)) std::this_thread::yield();
  return {mib_.load(std::memory_order_relaxed), threads_.load(std::memory_order_relaxed)};
}

}  // namespace vantreld
