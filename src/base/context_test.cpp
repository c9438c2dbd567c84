/*
 * Checks how an ending spreads through contexts and when callbacks and timers run. Cancel runs the
 * children's callbacks on the calling thread, so its effects are checked right after it without
 * waiting. The deadline and timer tests run in real time.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context parent = Context::WithCancel(root);
  Context child = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Check().has_value());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsWithItsOwnKind) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  // Returns as soon as the deadline passes; 2 s is only the upper bound.
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, ChildOfEndedParentIsDone) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  EXPECT_TRUE(Context::WithCancel(parent).Done());
}

TEST(Context, OnDoneRunsOnceAndRegistrationCanBeDropped) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  auto keep = ctx.OnDone([&] { ++ran; });
  { auto gone = ctx.OnDone([&] { ++dropped; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // The context has already ended, so fn runs inside this call and takes ran from 1 to 2.
  auto late = ctx.OnDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Timer, FiresOnceAndStopPreventsIt) {
  std::atomic<int> fired{0};
  Timer a(5ms, [&] { ++fired; });
  Timer b(5ms, [&] { fired += 100; });
  EXPECT_TRUE(b.Stop());
  std::this_thread::sleep_for(50ms);
  // Would be 101 if the stopped timer had fired as well.
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(a.Stop());
}

TEST(Timer, DestructorWaitsForRunningCallback) {
  std::atomic<bool> started{false}, finished{false};
  {
    Timer t(0ms, [&] {
      started = true;
      std::this_thread::sleep_for(30ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  // The loop above saw the callback start, so the destructor had to wait out the rest of it.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace base
