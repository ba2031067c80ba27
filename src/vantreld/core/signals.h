// Operating-system signals, taken one at a time on the main thread.
#pragma once

#include <atomic>
#include <thread>

namespace vantreld {

// Blocks every asynchronous signal in the calling thread, so that threads
// started afterwards inherit the mask and signals stay pending for
// NextSignal. The synchronous ones (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS) stay unblocked; SIGPIPE is ignored. Call before
// any thread starts.
void BlockSignals();

// Waits for the next blocked signal and returns its number.
int NextSignal();

// Start-up before the signal loop runs: from construction until Release (or
// destruction), SIGTERM and SIGINT end the process at once: onStop runs with
// the signal (it logs) and the process exits with status 1. A thread of its own waits for
// them, so construct it after BlockSignals. Used from one thread.
class StartupSignals {
 public:
  explicit StartupSignals(void (*onStop)(int sig));
  ~StartupSignals();
  StartupSignals(const StartupSignals&) = delete;
  StartupSignals& operator=(const StartupSignals&) = delete;

  // From here on the signals stay pending for NextSignal. Idempotent.
  void Release();

 private:
  std::atomic<bool> armed_{true};
  std::thread waiter_;
};

// After the signal loop: SIGTERM and SIGINT take their default action again
// (ending the process), so that one ends a shutdown that hangs. Call on the
// thread that ran the loop.
void DefaultStopSignals();

}  // namespace vantreld
