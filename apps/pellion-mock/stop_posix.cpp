// The stop signals are blocked in every thread (the mask is inherited by the
// threads started later) and taken by a watcher task with sigwait, which
// then calls the function outside signal context. Plain handlers would run
// in whichever thread the signal hits, and sanitizer runtimes may hold them
// back while that thread blocks in accept().
#include <pthread.h>
#include <signal.h>

#include "base/tasks.h"
#include "stop.h"

namespace mock {

struct StopOnSignal::Impl {
  sigset_t stop_signals{};
  sigset_t old_mask{};
  base::TaskGroup watcher;
};

StopOnSignal::StopOnSignal(std::function<void()> fn) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->stop_signals);
  sigaddset(&impl_->stop_signals, SIGINT);
  sigaddset(&impl_->stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->stop_signals, &impl_->old_mask);
  impl_->watcher.Go([signals = impl_->stop_signals, fn = std::move(fn)](const base::Context& stop) {
    // Stopping the watcher wakes its sigwait with a signal of its own: the
    // signal stays blocked and pending for this thread, which is not joined
    // before the stop has returned.
    auto wake = stop.OnDone([self = pthread_self()] { pthread_kill(self, SIGTERM); });
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    if (!stop.Done()) fn();
  });
}

StopOnSignal::~StopOnSignal() {
  impl_->watcher.Stop();
  impl_->watcher.Join();
  pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
}

}  // namespace mock
