/*
 * Checks the reason table through its public functions: order, codes and labels against a separate
 * copy, then parsing of every code and of near misses. A deliberate change to the table has to be
 * repeated here.
 */
#include "binding/reason.h"

#include <gtest/gtest.h>

namespace binding {
namespace {

TEST(ReasonTest, TableOrderAndLabels) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"dose_change", "dose changed"},
      {"wrong_drug", "wrong drug"},
      {"wrong_directions", "wrong directions"},
      {"patient_refused", "patient refused the medication"},
      {"returned_to_stock", "returned to stock (unclaimed)"},
      {"damaged_label", "damaged label"},
      {"other", "other (note it in the pharmacy log)"},
  };
  const auto& all = AllReasons();
  // Must hold before the loop, which indexes both lists by the same i.
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ReasonCode(all[i]), want[i].first);
    EXPECT_EQ(ReasonLabel(all[i]), want[i].second);
  }
}

TEST(ReasonTest, ParseReasonAcceptsOnlyExactCodes) {
  for (const auto& r : AllReasons()) {
    auto got = ParseReason(ReasonCode(r));
    ASSERT_TRUE(got.has_value()) << ReasonCode(r);
    EXPECT_EQ(*got, r);
  }
  // Neither case nor blanks are forgiven, and the empty string is an error, not Other.
  for (std::string bad : {"Other", " other", "other ", "", "expired"}) {
    auto got = ParseReason(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrUnknownReason));
  }
  EXPECT_EQ(ParseReason("Other").error().message(), "binding: unknown reason code: \"Other\"");
}

}  // namespace
}  // namespace binding
