/*
 * Checks DayLists through its public methods, with the date passed in as a string so that a change
 * of day needs no clock. Each case builds its own lists and feeds them states from the Finished
 * helper. The return value of Record is checked along with the rows, because it decides whether
 * pages get a fresh links record.
 */
#include "station/lists.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace station {
namespace {

// Builds a state of any kind, finished or not. The default rx ends in 4567, which a link row's rx4
// should show.
State Finished(FillState state, std::string serial, std::string rx = "RX1234567") {
  return State{.state = state, .rx = std::move(rx), .ndc = "NDC", .serial = std::move(serial), .ts = "t"};
}

TEST(DayListsTest, SevenLinksKeepTheLastFive) {
  DayLists lists("2025-03-04");
  for (int i = 1; i <= 7; ++i)
    EXPECT_TRUE(lists.Record(Finished(FillState::Bound, fmt::format("SERIAL0{}", i)), "2025-03-04"));
  ASSERT_EQ(lists.links().size(), 5u);
  // Rows keep their ids when older ones go: the sixth link pushed out l1 and the seventh l2.
  EXPECT_EQ(lists.links().front().id, "l3");
  EXPECT_EQ(lists.links().back().id, "l7");
  EXPECT_EQ(lists.links().back().serial4, "AL07");
  EXPECT_EQ(lists.links().back().rx4, "4567");
  EXPECT_EQ(lists.links().back().state, LinkState::Linked);
  // The link cap of five does not trim activity, which has its own.
  EXPECT_EQ(lists.activity().size(), 7u);
}

TEST(DayListsTest, OnlyFinishedVialsCountAndOnlyLinksWithASerialMakeRows) {
  DayLists lists("2025-03-04");
  for (FillState s : {FillState::Ready, FillState::Fill, FillState::Writing, FillState::HeldOff,
                      FillState::RefusedOrder, FillState::Expired}) {
    EXPECT_FALSE(lists.Record(Finished(s, "ABCDEFGH"), "2025-03-04")) << s;
  }
  EXPECT_TRUE(lists.activity().empty());
  EXPECT_FALSE(lists.Record(Finished(FillState::Bound, ""), "2025-03-04"));  // a row of activity, no link
  EXPECT_FALSE(lists.Record(Finished(FillState::NoChip, "ABCDEFGH"), "2025-03-04"));
  EXPECT_FALSE(lists.Record(Finished(FillState::WriteFailed, "ABCDEFGH"), "2025-03-04"));
  EXPECT_FALSE(lists.Record(Finished(FillState::RefusedMulti, ""), "2025-03-04"));
  EXPECT_TRUE(lists.Record(Finished(FillState::Queued, "ABCDEFGH", "12"), "2025-03-04"));
  // Five finished records made rows (Bound without a serial, NoChip, WriteFailed, RefusedMulti,
  // Queued); the six unfinished ones made none.
  EXPECT_EQ(lists.activity().size(), 5u);
  EXPECT_EQ(lists.activity().back().state, FillState::Queued);
  EXPECT_EQ(lists.activity()[3].state, FillState::RefusedMulti);
  ASSERT_EQ(lists.links().size(), 1u);
  // Still l1, because the Bound record without a serial used up no sequence number.
  EXPECT_EQ(lists.links()[0].id, "l1");
  EXPECT_EQ(lists.links()[0].state, LinkState::Queued);
  // An rx shorter than four characters is shown whole.
  EXPECT_EQ(lists.links()[0].rx4, "12");
  EXPECT_EQ(lists.links()[0].serial, "ABCDEFGH");
}

TEST(DayListsTest, ActivityKeepsTheLatest300) {
  DayLists lists("2025-03-04");
  // Records rx 0 to 300, one more than the cap, so that just rx 0 drops off the front.
  for (int i = 0; i < 301; ++i) lists.Record(Finished(FillState::NoChip, "", std::to_string(i)), "2025-03-04");
  ASSERT_EQ(lists.activity().size(), 300u);
  EXPECT_EQ(lists.activity().front().rx, "1");
  EXPECT_EQ(lists.activity().back().rx, "300");
}

TEST(DayListsTest, ANewDayStartsAtItsFirstFinishedVial) {
  DayLists lists("2025-03-04");
  lists.Record(Finished(FillState::Bound, "AAAAAAAA"), "2025-03-04");
  lists.Record(Finished(FillState::Bound, "BBBBBBBB"), "2025-03-04");
  // Unfinished states of the new day leave yesterday's lists alone.
  EXPECT_FALSE(lists.Record(Finished(FillState::Fill, ""), "2025-03-05"));
  EXPECT_EQ(lists.links().size(), 2u);
  // The first finished vial clears them, and the pages must hear of it.
  EXPECT_TRUE(lists.Record(Finished(FillState::NoChip, ""), "2025-03-05"));
  EXPECT_TRUE(lists.links().empty());
  // The record that cleared the lists is itself the new day's first row.
  EXPECT_EQ(lists.activity().size(), 1u);
  EXPECT_EQ(lists.day(), "2025-03-05");
  // A new day that had no links yesterday sends nothing for them.
  EXPECT_FALSE(lists.Record(Finished(FillState::NoChip, ""), "2025-03-06"));
}

TEST(DayListsTest, ANewDaysFirstLinkReplacesYesterdaysRowOfTheSameNumber) {
  DayLists lists("2025-03-04");
  lists.Record(Finished(FillState::Bound, "AAAAAAAA"), "2025-03-04");
  // Before and after there is one row with id l1, so only the return value tells pages that it now
  // stands for another vial.
  EXPECT_TRUE(lists.Record(Finished(FillState::Bound, "BBBBBBBB"), "2025-03-05"));
  ASSERT_EQ(lists.links().size(), 1u);
  EXPECT_EQ(lists.links()[0].id, "l1");
  EXPECT_EQ(lists.links()[0].serial, "BBBBBBBB");
}

TEST(DayListsTest, UnlinkStatesAndOutcomes) {
  DayLists lists("2025-03-04");
  // The first serial ends up in rows l1 and l3, with another serial's l2 between them to show that
  // it is left alone.
  lists.Record(Finished(FillState::Bound, "AAAAAAAA"), "2025-03-04");
  lists.Record(Finished(FillState::Bound, "BBBBBBBB"), "2025-03-04");
  lists.Record(Finished(FillState::Queued, "AAAAAAAA"), "2025-03-04");
  EXPECT_EQ(lists.LinkSerial("l2"), "BBBBBBBB");
  EXPECT_FALSE(lists.LinkSerial("l9"));
  EXPECT_TRUE(lists.SetLinkState("l2", LinkState::Unlinking, "", "t2"));
  EXPECT_FALSE(lists.SetLinkState("l9", LinkState::Unlinking, "", "t2"));
  EXPECT_EQ(lists.links()[1].state, LinkState::Unlinking);

  // One outcome updates every row of the serial.
  EXPECT_EQ(lists.Outcomes("l1"), 0u);
  EXPECT_TRUE(
      lists.FinishUnlink("AAAAAAAA", false, "That did not go through, and nothing was changed. Try again.", "t3"));
  EXPECT_EQ(lists.links()[0].state, LinkState::UnlinkFailed);
  EXPECT_EQ(lists.links()[2].state, LinkState::UnlinkFailed);
  EXPECT_EQ(lists.links()[2].note, "That did not go through, and nothing was changed. Try again.");
  EXPECT_EQ(lists.links()[2].ts, "t3");
  // Two rows changed, yet the count is 1, because each row counts its own outcomes.
  EXPECT_EQ(lists.Outcomes("l1"), 1u);
  EXPECT_EQ(lists.links()[1].state, LinkState::Unlinking);

  // A later success replaces the failure and its note.
  EXPECT_TRUE(lists.FinishUnlink("AAAAAAAA", true, "", "t4"));
  EXPECT_EQ(lists.links()[0].state, LinkState::Unlinked);
  EXPECT_EQ(lists.links()[0].note, "");
  // Neither an empty serial nor an unknown one matches a row.
  EXPECT_FALSE(lists.FinishUnlink("", true, "", "t5"));
  EXPECT_FALSE(lists.FinishUnlink("CCCCCCCC", true, "", "t5"));
}

}  // namespace
}  // namespace station
