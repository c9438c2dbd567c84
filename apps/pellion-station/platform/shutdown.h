// Delivery of the platform's interrupt and terminate requests (Ctrl+C,
// Ctrl+Break, SIGTERM; on Windows also console close, logoff, shutdown).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/tasks.h"

namespace agent {

// While alive, every interrupt or terminate request is offered on the
// channel (capacity 1; a request while one waits is dropped). Only one may
// exist at a time. Its own thread always takes the requests; under
// StopRequestsHeld it is the only one that does.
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

// While alive, interrupt and terminate requests are held back from the
// thread that made it and from every thread that thread starts meanwhile
// (on POSIX, where threads inherit the signal mask), so that only a
// SignalNotifier's own thread takes them; one that comes before the
// notifier waits for it. Made first in a run, before any of its threads, and
// ended on the same thread after everything the run started; a child
// process must not inherit the mask. On Windows,
// where requests come as console events and named events, it does nothing.
class StopRequestsHeld {
 public:
  StopRequestsHeld();
  ~StopRequestsHeld();
  StopRequestsHeld(const StopRequestsHeld&) = delete;
  StopRequestsHeld& operator=(const StopRequestsHeld&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Windows has no terminate request that reaches a windowless program, so a
// process there also takes one through an event named after its process
// number: another process (the supervisor) sets it to ask this one to stop,
// as Ctrl+Break would. The SignalNotifier waits on it. Defined in the
// Windows build only.
std::string stopRequestEventName(unsigned long pid);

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
  base::TaskGroup watch_;
};

}  // namespace agent
