#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The timer thread waits for the earliest entry; stopping that entry while
// it waits must not leave the wait on freed memory (ASan sees it).
TEST(Timer, StopTheEntryTheThreadWaitsFor) {
  for (int i = 0; i < 200; ++i) {
    Timer far(1h, [] {});
    std::this_thread::sleep_for(50us);
    EXPECT_TRUE(far.Stop());
  }
  std::atomic<bool> fired{false};
  Timer soon(1ms, [&] { fired = true; });
  for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace base
