// The stop signals are blocked in every thread (the mask is inherited by the
// threads started later) and taken by a watcher thread with sigwait, which
// then calls the function outside signal context. Plain handlers would run
// in whichever thread the signal hits, and sanitizer runtimes may hold them
// back while that thread blocks in accept().
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "stop.h"

namespace mock {
namespace {

sigset_t stop_signals;
sigset_t old_mask;
std::atomic<bool> quitting{false};
std::thread watcher;

}  // namespace

StopOnSignal::StopOnSignal(std::function<void()> fn) {
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
  quitting = false;
  watcher = std::thread([fn = std::move(fn)] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    if (!quitting) fn();
  });
}

StopOnSignal::~StopOnSignal() {
  quitting = true;
  pthread_kill(watcher.native_handle(), SIGTERM);  // wakes the watcher; the signal stays blocked
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace mock
