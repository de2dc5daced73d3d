/*
 * Blocks the three ending signals in the caller, then a detached thread takes the first one with
 * sigwait and passes its number on.
 */
#include "operator/core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace pultara {

void StartSignalLogout(std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onSignal = std::move(onSignal)] {
    int signal = 0;
    // A nonzero return means no signal was taken, so it waits again.
    while (sigwait(&set, &signal) != 0) {
    }
    onSignal(signal);
  }).detach();
}

}  // namespace pultara
