/*
 * Keeps asynchronous signals blocked so that they stay pending until a thread fetches them: during
 * start-up a helper thread takes SIGTERM and SIGINT, afterwards NextSignal takes whatever arrives.
 * BlockSignals comes first, because both waits need the signals blocked. Release has to finish
 * before the signal loop starts, or the helper thread could still take a stop signal.
 */
#include "vantreld/core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace vantreld {

namespace {

sigset_t waitSet() {
  sigset_t s;
  sigfillset(&s);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&s, sig);
  return s;
}

sigset_t stopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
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

StartupSignals::StartupSignals(void (*onStop)(int sig)) {
  waiter_ = std::thread([this, onStop] {
    const sigset_t s = stopSet();
    // The wait is cut into 50 ms slices so that the loop notices a cleared armed_; the join in
    // Release waits about one slice.
    const timespec slice{0, 50 * 1000 * 1000};
    // Released: a signal taken after that is put back for NextSignal.
    while (armed_.load()) {
      int sig = sigtimedwait(&s, nullptr, &slice);
      if (sig <= 0) continue;
      if (!armed_.load()) {
        ::kill(::getpid(), sig);
        return;
      }
      onStop(sig);
      ::_exit(1);
    }
  });
}

StartupSignals::~StartupSignals() { Release(); }

void StartupSignals::Release() {
  armed_.store(false);
  if (waiter_.joinable()) waiter_.join();
}

void DefaultStopSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTERM, &dfl, nullptr);
  sigaction(SIGINT, &dfl, nullptr);
  // Unblocked after the default action is back, so a stop signal already pending ends the process
  // here.
  sigset_t s = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}  // namespace vantreld
