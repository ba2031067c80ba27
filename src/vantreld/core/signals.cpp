#include "vantreld/core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <initializer_list>

namespace vantreld {

namespace {

sigset_t waitSet() {
  sigset_t s;
  sigfillset(&s);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&s, sig);
  return s;
}

}  // namespace

void BlockSignals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  sigset_t s = waitSet();
  pthread_sigmask(SIG_SETMASK, &s, nullptr);
}

int NextSignal() {
  sigset_t s = waitSet();
  for (;;) {
    int sig = sigwaitinfo(&s, nullptr);
    if (sig > 0) return sig;
    // EINTR: interrupted (for example by a stop and continue); wait again.
  }
}

}  // namespace vantreld
