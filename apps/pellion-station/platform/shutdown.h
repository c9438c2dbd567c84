// Delivery of the platform's interrupt and terminate requests (Ctrl+C,
// Ctrl+Break, SIGTERM; on Windows also console close, logoff, shutdown).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/context.h"

namespace agent {

// While alive, every interrupt or terminate request is offered on the
// channel (capacity 1; a request while one waits is dropped). Only one may
// exist at a time.
class SignalNotifier {
 public:
  explicit SignalNotifier(base::Channel<int>& requests);
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Owns the context a run's tasks stop on. While alive, the first interrupt
// or terminate request, or the end of quit (the tray's quit request), is
// logged, cancels that context and calls onRequest (which ends what the
// context cannot reach, such as a scan source waiting for input); later
// requests are dropped. The destructor cancels the
// context, ends the watch, stops taking requests, and only then frees the
// channel they are written to. Only one may exist at a time.
class ShutdownWatcher {
 public:
  explicit ShutdownWatcher(std::function<void()> onRequest,
                           base::Context quit = base::Context::WithCancel(base::Context::Background()));
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  const base::Context& RunContext() const { return run_; }

 private:
  const base::Context run_ = base::Context::WithCancel(base::Context::Background());
  // Ends with run_ or when quit ends; the watch waits on it.
  const base::Context wake_ = base::Context::WithCancel(run_);
  base::Context::Registration quitWakes_;
  base::Channel<int> requests_{1};
  SignalNotifier notifier_{requests_};  // declared after the channel: stops before it is freed
  std::thread watch_;
};

}  // namespace agent
