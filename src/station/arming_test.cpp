/*
 * Drives two arming records, one released by a tap and one by a scan, through Off, Armed, Working
 * and Result, and checks which calls each step accepts. Arm opens the window, a Tap in time moves
 * on to Working, Finish leaves a Result, and Cancel or Clear leads back to Off. Time comes from a
 * fake clock whose wall time can be stepped apart from the elapsed time that the window is
 * measured by.
 */
#include "station/arming.h"

#include <gtest/gtest.h>

#include "station/test_clock.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

class ArmingTest : public ::testing::Test {
 protected:
  // The clock is declared first because members are built in order and both records take functions
  // from it.
  FakeClock clock;
  // A window of 0s still gives a full minute, as the 60 seconds checked in the first test show.
  Arming tap{0s, ArmBy::Tap, clock.fn(), clock.ticks()};
  Arming scan{60s, ArmBy::Scan, clock.fn(), clock.ticks()};
};

TEST_F(ArmingTest, ArmedRecordCountsDownAMinute) {
  ASSERT_TRUE(tap.Arm());
  auto s = tap.State();
  EXPECT_EQ(s.step, ArmStep::Armed);
  EXPECT_EQ(s.title, "TAP THE VIAL TO RELEASE");
  EXPECT_TRUE(s.message.starts_with("Lay the vial flat on the reader"));
  EXPECT_EQ(s.tone, Tone::Bad);
  EXPECT_EQ(s.since, "2025-03-04T09:00:00Z");
  EXPECT_EQ(s.deadline, "2025-03-04T09:01:00Z");
  EXPECT_EQ(s.seconds, 60);

  // Pressing again within the minute starts a fresh window.
  clock.Advance(20s);
  ASSERT_TRUE(tap.Arm());
  // The deadline counts from the second press: 09:00:20 plus 60 seconds.
  EXPECT_EQ(tap.State().deadline, "2025-03-04T09:01:20Z");

  ASSERT_TRUE(scan.Arm());
  EXPECT_EQ(scan.State().title, "SCAN THE VIAL'S CODE TO RELEASE");
  EXPECT_TRUE(scan.State().message.starts_with("Scan the serial printed on the vial's Corvane sticker"));
}

TEST_F(ArmingTest, TapInTimeThenReadingThenFinish) {
  ASSERT_TRUE(tap.Arm());
  clock.Advance(59s);
  ASSERT_TRUE(tap.Tap());
  auto s = tap.State();
  EXPECT_EQ(s.step, ArmStep::Working);
  EXPECT_EQ(s.title, "Reading the vial");
  EXPECT_EQ(s.message, "Keep it flat on the reader.");
  EXPECT_EQ(s.tone, Tone::Warn);
  EXPECT_EQ(s.deadline, "");
  EXPECT_EQ(s.seconds, 0);

  EXPECT_FALSE(tap.Arm());  // still releasing
  EXPECT_FALSE(tap.Cancel("x"));
  EXPECT_FALSE(tap.Clear());
  ASSERT_TRUE(tap.Reading("ABCDEFGH"));
  tap.Finish("", "Released", "Done.", Tone::Ok);
  s = tap.State();
  EXPECT_EQ(s.step, ArmStep::Result);
  EXPECT_EQ(s.serial, "ABCDEFGH");  // an empty serial keeps the one read
  EXPECT_EQ(s.tone, Tone::Ok);

  ASSERT_TRUE(tap.Clear());
  s = tap.State();
  EXPECT_EQ(s.step, ArmStep::Off);
  EXPECT_EQ(s.serial, "");
  EXPECT_EQ(s.title + s.message, "");
  EXPECT_EQ(s.tone, Tone::None);
  // A result may be followed by a new arming.
  ASSERT_TRUE(tap.Arm());
}

TEST_F(ArmingTest, ALateTapIsRefusedAndTheWatcherDisarms) {
  ASSERT_TRUE(scan.Arm());
  EXPECT_FALSE(scan.Due());
  clock.Advance(60s);
  // The deadline itself still belongs to the window: at 60 seconds nothing is due, at 61 the tap
  // is refused.
  EXPECT_FALSE(scan.Due());
  clock.Advance(1s);
  EXPECT_FALSE(scan.Tap());
  EXPECT_TRUE(scan.Due());
  // The refused tap did not disarm; the record stays armed until Cancel, which also puts its
  // reason in the message.
  ASSERT_TRUE(scan.Cancel(std::string(kDisarmTimedOut)));
  auto s = scan.State();
  EXPECT_EQ(s.step, ArmStep::Off);
  EXPECT_EQ(s.message, kDisarmTimedOut);
  EXPECT_EQ(s.tone, Tone::Info);
  EXPECT_EQ(s.title, "");
  EXPECT_FALSE(scan.Due());
}

TEST_F(ArmingTest, AStepOfTheWallClockMovesNoWindow) {
  ASSERT_TRUE(scan.Arm());
  clock.StepWall(2h);
  EXPECT_FALSE(scan.Due());
  // The wall clock ends an hour behind where it began, yet only the 60 elapsed seconds count, so
  // the tap is in time.
  clock.StepWall(-3h);
  clock.Advance(60s);
  EXPECT_FALSE(scan.Due());
  ASSERT_TRUE(scan.Tap());  // still within the minute
  scan.Finish("", "Released", "Done.", Tone::Ok);
  ASSERT_TRUE(scan.Arm());
  clock.StepWall(-1h);
  clock.Advance(61s);
  EXPECT_TRUE(scan.Due());
  EXPECT_FALSE(scan.Tap());
}

TEST_F(ArmingTest, ALabelScannedWhileArmedOnlyChangesTheMessage) {
  ASSERT_TRUE(scan.Arm());
  auto before = scan.State();
  clock.Advance(5s);
  ASSERT_TRUE(scan.Scanned());
  auto after = scan.State();
  EXPECT_EQ(after.step, ArmStep::Armed);
  EXPECT_EQ(after.deadline, before.deadline);
  EXPECT_EQ(after.title, before.title);
  EXPECT_TRUE(after.message.starts_with("A label was scanned while this station was armed"));
  EXPECT_TRUE(after.message.find("Scan the code on the vial you meant to release") != std::string::npos);
  EXPECT_FALSE(tap.Scanned());  // not armed
}

TEST_F(ArmingTest, WhatToDoFollowsHowTheStationReleases) {
  EXPECT_EQ(tap.Doing(), "Tap the vial you meant to release");
  EXPECT_EQ(scan.Doing(), "Scan the code on the vial you meant to release");
}

TEST_F(ArmingTest, CancelOnlyWhileArmedAndClearOnlyAResult) {
  EXPECT_FALSE(tap.Cancel("x"));
  EXPECT_FALSE(tap.Clear());
  EXPECT_FALSE(tap.Tap());
  EXPECT_FALSE(tap.Reading("S"));
  // Finish takes effect even from Off: the Clear below succeeds, so a result was left, and Cancel
  // refuses it.
  tap.Finish("S", "T", "M", Tone::Bad);
  EXPECT_FALSE(tap.Cancel("x"));
  EXPECT_TRUE(tap.Clear());
}

}  // namespace
}  // namespace station
