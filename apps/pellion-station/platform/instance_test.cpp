#include "platform/instance.h"

#include <gtest/gtest.h>

#include <optional>

namespace agent {
namespace {

// Ports far from the station's own, so a station running on this machine
// does not meet the test.
constexpr int kPort = 48471;
constexpr int kOtherPort = 48472;

TEST(StationClaim, TheFirstHoldsItsPortUntilItEnds) {
  std::optional<StationClaim> first(claimStation(kPort));
  EXPECT_TRUE(first->first());
  EXPECT_FALSE(claimStation(kPort).first());      // a second copy on that port
  EXPECT_TRUE(claimStation(kOtherPort).first());  // a station on another port
  StationClaim moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(claimStation(kPort).first());  // moving keeps the hold
  { StationClaim gone = std::move(moved); }
  EXPECT_TRUE(claimStation(kPort).first());
}

}  // namespace
}  // namespace agent
