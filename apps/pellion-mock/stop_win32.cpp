/*
 * Runs a given function at the first Ctrl+C, Ctrl+Break, console close or system shutdown event;
 * the constructor stores it before registering the handler, and the destructor undoes both in
 * reverse.
 */
#include <windows.h>

#include <mutex>
#include <utility>

#include "stop.h"

namespace mock {
namespace {

std::mutex mu;
std::function<void()> on_stop;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        // Taking the function out makes a second event find nothing to call, and fn then runs
        // without mu held.
        fn = std::exchange(on_stop, nullptr);
      }
      if (fn) fn();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// The console's handler runs on a thread the system starts: nothing of ours.
struct StopOnSignal::Impl {};

StopOnSignal::StopOnSignal(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    on_stop = std::move(fn);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopOnSignal::~StopOnSignal() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  std::lock_guard lock(mu);
  on_stop = nullptr;
}

}  // namespace mock
