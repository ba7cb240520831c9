/*
 * Drives the tray from signals: blocking and waiting use the same set, so exactly the signals held
 * back are the ones the loop takes.
 */
#include "platform/tray.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace qv::platform {
namespace {

sigset_t tray_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void reserve_tray_signals() {
  const sigset_t set = tray_signals();
  // Left unblocked, SIGTERM would take its default action and kill the process before sigwait saw
  // it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void end_process_now() {
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, hence the explicit flush.
  std::_Exit(0);
}

void run_tray(std::shared_ptr<std::atomic<bool>> is_running, TrayCallbacks callbacks) {
  const sigset_t set = tray_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0)
      continue;
    if (signal_number == SIGUSR1) {
      if (callbacks.open)
        callbacks.open();
      continue;
    }
    if (is_running)
      is_running->exchange(false);
    if (callbacks.end_process)
      callbacks.end_process();
    return;
  }
}

}  // namespace qv::platform
