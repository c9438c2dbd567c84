/*
 * A watch thread blocks until a stop request, quit or the run's end; the first two cancel the run
 * and call onRequest.
 */
#include "platform/shutdown.h"

#include <utility>

#include "base/log.h"

namespace agent {

ShutdownWatcher::ShutdownWatcher(std::function<void()> onRequest, base::Context quit) {
  quitWakes_ = quit.OnDone([wake = wake_] { wake.Cancel(); });
  watch_.Go([this, quit, onRequest = std::move(onRequest)](const base::Context&) {
    if (requests_.Receive(wake_)) {
      base::Logf("stop", "signal received, shutting down");
    } else if (quit.Done() && !run_.Done()) {
      base::Logf("stop", "Quit chosen in the tray, shutting down");
    } else {
      return;  // the run ended first
    }
    run_.Cancel();
    if (onRequest) onRequest();
  });
}

ShutdownWatcher::~ShutdownWatcher() {
  quitWakes_.Release();
  // Also ends wake_, its child, so a watch still blocked in Receive returns and Join can finish.
  run_.Cancel();
  watch_.Stop();
  watch_.Join();
}

}  // namespace agent
