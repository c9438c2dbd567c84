#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/tasks.h"
#include "base/wide_win32.h"
#include "platform/shutdown.h"

namespace agent {
namespace {

// What the console control handler reaches: the events of the notifier that
// is alive. The system runs the handler on a thread of its own.
struct consoleEvents {
  HANDLE asked = nullptr;     // set by the handler: a console request came
  HANDLE released = nullptr;  // set when the notifier goes: the handler may return
  std::atomic<DWORD> type{0};
};

// The only process-wide state, as the handler has no other way in: the
// notifier's events while it is alive, and the handlers between taking them
// and being done with them (the notifier closes the events only once none
// is).
std::atomic<consoleEvents*> g_events{nullptr};
std::atomic<int> g_handlers_running{0};

BOOL WINAPI onConsoleEvent(DWORD type) {
  ++g_handlers_running;
  BOOL handled = FALSE;
  if (consoleEvents* ev = g_events.load()) {
    ev->type = type;
    SetEvent(ev->asked);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      // Windows ends the process when this returns: give the orderly
      // shutdown the few seconds the system allows.
      WaitForSingleObject(ev->released, 4500);
    }
    handled = TRUE;
  }
  --g_handlers_running;
  return handled;
}

}  // namespace

struct StopRequestsHeld::Impl {};
StopRequestsHeld::StopRequestsHeld() = default;
StopRequestsHeld::~StopRequestsHeld() = default;

std::string stopRequestEventName(unsigned long pid) { return "Local\\CorvaneStationStop-" + std::to_string(pid); }

// The console handler's events, the stop-request event (see
// stopRequestEventName) and the task that waits on them and offers each
// request on the channel; done ends that task.
struct SignalNotifier::Impl {
  consoleEvents console;
  HANDLE stopAsked = nullptr;
  HANDLE done = nullptr;
  bool waiting = false;
  base::TaskGroup waiter;  // its stop sets done
};

SignalNotifier::SignalNotifier(base::Channel<int>& requests) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.console.asked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  im.console.released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Opens the event when the supervisor made it before this process ran;
  // either way one request wakes one wait.
  std::wstring name = base::Widen(stopRequestEventName(GetCurrentProcessId()));
  im.stopAsked = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  im.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (im.console.asked == nullptr || im.console.released == nullptr || im.stopAsked == nullptr || im.done == nullptr) {
    return;
  }
  g_events = &im.console;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  im.waiting = true;
  im.waiter.Go([&im, &requests](const base::Context& stop) {
    auto wake = stop.OnDone([done = im.done] { SetEvent(done); });
    HANDLE waits[3] = {im.done, im.stopAsked, im.console.asked};
    for (;;) {
      DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) {
        requests.TrySend(CTRL_BREAK_EVENT);  // asked as Ctrl+Break would
      } else if (r == WAIT_OBJECT_0 + 2) {
        requests.TrySend(static_cast<int>(im.console.type.load()));
      } else {
        return;
      }
    }
  });
}

SignalNotifier::~SignalNotifier() {
  Impl& im = *impl_;
  if (im.waiting) {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_events = nullptr;
    SetEvent(im.console.released);
    while (g_handlers_running.load() != 0) std::this_thread::yield();
    im.waiter.Stop();
    im.waiter.Join();
  }
  for (HANDLE h : {im.console.asked, im.console.released, im.stopAsked, im.done})
    if (h != nullptr) CloseHandle(h);
}

}  // namespace agent
