#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/shutdown.h"

namespace agent {
namespace {

// Held while the handler uses the channel, so the destructor cannot let
// the channel go under a handler that is offering a request on it.
std::mutex g_mu;
base::Channel<int>* g_requests = nullptr;
std::atomic<bool> g_released{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
  {
    std::lock_guard lock(g_mu);
    if (g_requests == nullptr) return FALSE;
    g_requests->TrySend(static_cast<int>(type));
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process when this returns: give the orderly shutdown
    // the few seconds the system allows.
    for (int i = 0; i < 45 && !g_released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return TRUE;
}

}  // namespace

struct SignalNotifier::Impl {};

SignalNotifier::SignalNotifier(base::Channel<int>& requests) : impl_(std::make_unique<Impl>()) {
  g_released = false;
  {
    std::lock_guard lock(g_mu);
    g_requests = &requests;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalNotifier::~SignalNotifier() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_requests = nullptr;
  }
  g_released = true;
}

}  // namespace agent
