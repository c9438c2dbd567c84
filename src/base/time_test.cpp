/*
 * Checks formatting and parsing against fixed texts, then checks that the current local time
 * survives a round trip. The fixed cases set their offsets explicitly, so they do not depend on
 * the machine's zone; the last test does use it.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(Time, FormatsWithOffsetAndFraction) {
  SysTime at = sys_days(2025y / March / 4) + 14h + 15min + 2s + 120ms;
  Time est{at, -5 * 3600};
  EXPECT_EQ(FormatRFC3339(est), "2025-03-04T09:15:02-05:00");
  EXPECT_EQ(FormatRFC3339Nano(est), "2025-03-04T09:15:02.12-05:00");
  EXPECT_EQ(FormatRFC3339(InUTC(at)), "2025-03-04T14:15:02Z");
  // With the 120 ms taken off, the nano form prints no fraction at all, and the half-hour offset
  // moves 14:15 to 19:45.
  EXPECT_EQ(FormatRFC3339Nano(Time{at - 120ms, 5 * 3600 + 1800}), "2025-03-04T19:45:02+05:30");
  EXPECT_EQ(FormatLogStamp(est), "2025-03-04 09:15:02");
  EXPECT_EQ(FormatDate(est), "2025-03-04");
}

TEST(Time, ParsesAndKeepsOffset) {
  auto t = ParseRFC3339("2025-03-04T09:15:02.5-05:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->offset_seconds, -5 * 3600);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2025-03-04T09:15:02.5-05:00");
  EXPECT_EQ(FormatRFC3339(InUTC(t->instant)), "2025-03-04T14:15:02Z");
  // Among these are a missing zone, a day February lacks, a point without digits and text after
  // the zone.
  for (const char* bad : {"", "2025-03-04", "2025-03-04T09:15:02", "2025-13-04T09:15:02Z", "2025-02-30T09:15:02Z",
                          "2025-03-04T09:15:02.Z", "2025-03-04T09:15:02Zx", "2025-03-04T25:15:02Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// Times outside what an instant holds are refused, not wrapped around; the
// first instant of year 1 is the zero time senders write for "none".
TEST(Time, ParsesOnlyTheYearsAnInstantHolds) {
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  // The last one reads like the zero time, but its offset puts it an hour earlier in UTC, so it is
  // refused.
  for (const char* far :
       {"0001-01-01T00:00:01Z", "1000-06-01T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseRFC3339(far).has_value()) << far;
  }
  auto late = ParseRFC3339("2261-12-31T00:00:00Z");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(FormatRFC3339(InUTC(late->instant)), "2261-12-31T00:00:00Z");
}

TEST(Time, LocalNowRoundTrips) {
  Time now = Now();
  // The nano form is needed here: whole seconds would lose part of the instant.
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->instant, now.instant);
  EXPECT_EQ(back->offset_seconds, now.offset_seconds);
}

}  // namespace
}  // namespace base
