// Operating-system signals, taken one at a time on the main thread.
#pragma once

namespace vantreld {

// Blocks every asynchronous signal in the calling thread, so that threads
// started afterwards inherit the mask and signals stay pending for
// NextSignal. The synchronous ones (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS) stay unblocked; SIGPIPE is ignored. Call before
// any thread starts.
void BlockSignals();

// Waits for the next blocked signal and returns its number.
int NextSignal();

}  // namespace vantreld
