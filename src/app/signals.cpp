#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace txg::app {
namespace {

sigset_t ServiceSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

ServiceSignals::ServiceSignals() {
  const sigset_t set = ServiceSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServiceSignals::Wait() {
  const sigset_t set = ServiceSet();
  for (;;) {
    int sig = 0;
    const int err = sigwait(&set, &sig);
    if (err == 0) return sig;
    if (err != EINTR) return SIGTERM;  // cannot wait: end in order
  }
}

void ServiceSignals::LetTheNextStopEndAtOnce() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace txg::app
