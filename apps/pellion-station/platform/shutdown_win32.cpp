#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/tasks.h"
#include "base/wide_win32.h"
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

std::string stopRequestEventName(unsigned long pid) { return "Local\\CorvaneStationStop-" + std::to_string(pid); }

// The stop-request event (see stopRequestEventName) and the task that waits
// on it; done ends that task.
struct SignalNotifier::Impl {
  HANDLE asked = nullptr;
  HANDLE done = nullptr;
  bool waiting = false;
  base::TaskGroup waiter;  // its stop sets done
};

SignalNotifier::SignalNotifier(base::Channel<int>& requests) : impl_(std::make_unique<Impl>()) {
  g_released = false;
  {
    std::lock_guard lock(g_mu);
    g_requests = &requests;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Opens the event when the supervisor made it before this process ran;
  // either way one request wakes one wait.
  std::wstring name = base::Widen(stopRequestEventName(GetCurrentProcessId()));
  impl_->asked = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  impl_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl_->asked == nullptr || impl_->done == nullptr) return;
  impl_->waiting = true;
  impl_->waiter.Go([im = impl_.get(), &requests](const base::Context& stop) {
    auto wake = stop.OnDone([done = im->done] { SetEvent(done); });
    HANDLE both[2] = {im->done, im->asked};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) requests.TrySend(CTRL_BREAK_EVENT);
  });
}

SignalNotifier::~SignalNotifier() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_requests = nullptr;
  }
  g_released = true;
  if (impl_->waiting) {
    impl_->waiter.Stop();
    impl_->waiter.Join();
  }
  for (HANDLE h : {impl_->asked, impl_->done})
    if (h != nullptr) CloseHandle(h);
}

}  // namespace agent
