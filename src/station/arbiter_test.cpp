/*
 * Drives the arbiter with a fake clock whose wall time and ticks can be moved apart, so that
 * deadlines are tested to the millisecond without waiting. The fixture starts each test in fill
 * with a 60 s idle limit. The tests cover mode changes and refusals, the claim that protects a
 * running fill, idle expiry, and the limits on the watcher's period.
 */
#include "station/arbiter.h"

#include <gtest/gtest.h>

#include "station/test_clock.h"

namespace station {
namespace {

using namespace std::chrono_literals;

using testing::FakeClock;

class ArbiterTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Declared after clock because members are built in order and this one takes its functions from
  // it.
  Arbiter arbiter{60s, clock.fn(), clock.ticks()};
};

// One walk through the modes: fill, batch void, a refused second job, changes of reason, and back
// to fill.
TEST_F(ArbiterTest, FillToWorkAndBack) {
  auto r = arbiter.Request(WorkMode::Fill, "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // already filling: nothing changes
  // Fill has no start stamp, even though the arbiter records one internally.
  EXPECT_EQ(arbiter.State("").since, "");

  r = arbiter.Request(WorkMode::BatchVoid, "returned_to_stock");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto s = arbiter.State("");
  EXPECT_EQ(s.mode, WorkMode::BatchVoid);
  EXPECT_EQ(s.reason, "returned_to_stock");
  // The clock has not been advanced, so this is its starting time.
  EXPECT_EQ(s.since, "2025-03-04T09:00:00Z");
  EXPECT_EQ(s.idle_seconds, 60);

  // A different job is refused, not queued; the steps below show that batch void still holds the
  // station.
  auto busy = arbiter.Request(WorkMode::Release, "");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrBusy));
  EXPECT_EQ(busy.error().message(), "this station is already busy with another job");

  // Asking again for the same job only changes its reason.
  r = arbiter.Request(WorkMode::BatchVoid, "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = arbiter.Request(WorkMode::BatchVoid, "damaged");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(arbiter.State("").reason, "damaged");

  // The reason given with a return to fill is dropped, as checked at the end.
  r = arbiter.Request(WorkMode::Fill, "ignored");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(arbiter.Mode(), WorkMode::Fill);
  EXPECT_EQ(arbiter.State("").reason, "");
}

// Near misses come first: wrong case, a hyphen for the underscore, a leading space. The round trip
// then shows that every mode's name parses back to it.
TEST(WorkModes, NamesAreExactAndNothingElseIsAMode) {
  for (std::string m : {"", "Fill", "void", "batch-void", "nonsense", " fill"}) {
    auto r = ParseMode(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotAMode));
    EXPECT_EQ(r.error().message(), "that is not a station mode");
  }
  for (WorkMode m : {WorkMode::Fill, WorkMode::Release, WorkMode::VoidTap, WorkMode::BatchVoid}) {
    auto back = ParseMode(ModeName(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  // The round trip would pass with any distinct spelling, so these two fix the text itself.
  EXPECT_EQ(ModeName(WorkMode::VoidTap), "void_tap");
  EXPECT_EQ(ModeName(WorkMode::BatchVoid), "batch_void");
}

// Release on the arbiter ends the claim, whereas WorkMode::Release is a job; both appear here.
TEST_F(ArbiterTest, AClaimedFillKeepsWorkOut) {
  ASSERT_TRUE(arbiter.Claim());
  auto r = arbiter.Request(WorkMode::Release, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFillInProgress));
  EXPECT_EQ(r.error().message(), "a vial is part way through filling");
  arbiter.Release();
  ASSERT_TRUE(arbiter.Request(WorkMode::Release, ""));
  // A claim only works while filling; returning to fill is always allowed.
  EXPECT_FALSE(arbiter.Claim());
  ASSERT_TRUE(arbiter.Request(WorkMode::Fill, ""));
  EXPECT_TRUE(arbiter.Claim());
}

// If a refused Claim still set the busy flag, the last request would fail with ErrFillInProgress.
TEST_F(ArbiterTest, ClaimInAWorkModeLeavesNoClaimBehind) {
  ASSERT_TRUE(arbiter.Request(WorkMode::Release, ""));
  EXPECT_FALSE(arbiter.Claim());
  ASSERT_TRUE(arbiter.Request(WorkMode::Fill, ""));
  // Nothing was claimed, so a job may start again.
  EXPECT_TRUE(arbiter.Request(WorkMode::BatchVoid, "x"));
}

// The touch at 50 s moves the deadline from 60 s to 110 s. The checks then fall at 109 s, 110 s
// and 110.001 s, and only the last is past it.
TEST_F(ArbiterTest, IdleWorkReturnsToFill) {
  ASSERT_TRUE(arbiter.Request(WorkMode::Release, ""));
  clock.Advance(50s);
  arbiter.Touch();
  clock.Advance(59s);
  EXPECT_FALSE(arbiter.Expire());
  clock.Advance(1s);
  EXPECT_FALSE(arbiter.Expire());  // exactly at the deadline is not after it
  clock.Advance(1ms);
  EXPECT_EQ(arbiter.Expire(), WorkMode::Release);
  EXPECT_EQ(arbiter.Mode(), WorkMode::Fill);
  // Expire reports a run-out mode once; after that the arbiter is in fill and has nothing to end.
  EXPECT_FALSE(arbiter.Expire());
}

// StepWall changes the wall time only, while Advance also moves the ticks that deadlines are
// measured in.
TEST_F(ArbiterTest, AStepOfTheWallClockMovesNoDeadline) {
  ASSERT_TRUE(arbiter.Request(WorkMode::Release, ""));
  // Set an hour ahead (a time-zone or a bad-clock fix): nothing has expired.
  clock.StepWall(1h);
  EXPECT_FALSE(arbiter.Expire());
  // Set back a day: the idle limit still ends a minute after the last touch.
  clock.StepWall(-25h);
  clock.Advance(60s);
  EXPECT_FALSE(arbiter.Expire());
  clock.Advance(1ms);
  EXPECT_EQ(arbiter.Expire(), WorkMode::Release);
}

// An hour is far beyond the 60 s limit, so a deadline started by Touch in fill would show up here.
TEST_F(ArbiterTest, TouchInFillDoesNothing) {
  arbiter.Touch();
  clock.Advance(1h);
  EXPECT_FALSE(arbiter.Expire());
}

// Limits of zero or less become 5 minutes, whose quarter, 75 s, is capped at 15 s. A quarter of 60
// s lands exactly on the cap, and a quarter of 3 ms is below the 1 ms floor. The null clock
// selects the system's own.
TEST(ArbiterPeriodTest, WatcherPeriodIsAQuarterOfTheLimit) {
  EXPECT_EQ(Arbiter(0s, nullptr).Idle(), 5min);
  EXPECT_EQ(Arbiter(-1s, nullptr).WatchPeriod(), 15s);
  EXPECT_EQ(Arbiter(60s, nullptr).WatchPeriod(), 15s);
  EXPECT_EQ(Arbiter(2s, nullptr).WatchPeriod(), 500ms);
  EXPECT_EQ(Arbiter(3ms, nullptr).WatchPeriod(), 1ms);
  EXPECT_EQ(Arbiter(1h, nullptr).WatchPeriod(), 15s);
}

}  // namespace
}  // namespace station
