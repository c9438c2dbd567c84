/*
 * Waits on a thread for the first stop request, then cancels the run and calls onRequest once.
 */
#include "shutdown.h"

#include <utility>

#include "base/log.h"

namespace agent {

ShutdownWatcher::ShutdownWatcher(std::function<void()> onRequest) {
  watch_ = std::thread([this, onRequest = std::move(onRequest)] {
    if (!requests_.Receive(run_)) return;
    base::Logf("stop", "signal received, shutting down");
    run_.Cancel();
    if (onRequest) onRequest();
  });
}

ShutdownWatcher::~ShutdownWatcher() {
  // Wakes a thread still waiting in Receive; without it join would block.
  run_.Cancel();
  watch_.join();
}

}  // namespace agent
