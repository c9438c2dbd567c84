// Delivery of the platform's interrupt and terminate requests (Ctrl+C,
// Ctrl+Break, SIGTERM; on Windows also console close, logoff, shutdown).
#pragma once

#include <memory>

#include "base/channel.h"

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

}  // namespace agent
