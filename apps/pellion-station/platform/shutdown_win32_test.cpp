// The Windows notifier against real stop requests sent to this process.
// (Console control events cannot be sent here: wine refuses
// GenerateConsoleCtrlEvent to a test process.)
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/wide_win32.h"
#include "platform/shutdown.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

void askToStop() {
  std::wstring name = base::Widen(stopRequestEventName(GetCurrentProcessId()));
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(ev, nullptr);
  SetEvent(ev);
  CloseHandle(ev);
}

TEST(SignalNotifier, EachStopRequestReachesTheChannelAsCtrlBreak) {
  base::Channel<int> requests(1);
  SignalNotifier notifier(requests);
  for (int i = 0; i < 2; ++i) {
    askToStop();
    auto got = requests.ReceiveFor(60s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, CTRL_BREAK_EVENT);
  }
}

// Requests keep coming while notifiers come and go: none may reach a
// channel or an event that was already freed.
TEST(SignalNotifier, RequestsDuringTheEndReachNothingFreed) {
  std::atomic<bool> stop{false};
  std::thread sender([&stop] {
    while (!stop) {
      askToStop();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    base::Channel<int> requests(1);
    SignalNotifier notifier(requests);
    if (i % 2 == 0) requests.ReceiveFor(10ms);
  }
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace agent
