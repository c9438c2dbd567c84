/*
 * Runs ParseDuration and FormatDuration over tables of texts and values, with the rejected texts
 * checked for both their kind and their exact wording.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesValidTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},         {"30s", 30s},        {"1m30s", 90s},     {"500ms", 500ms},  {"1.5h", 90min},
      {"2h45m", 165min}, {"-1s", -1s},        {"+5s", 5s},        {"10us", 10us},    {"3ns", 3ns},
      {".5s", 500ms},    {"1.s", 1s},         {"1h1m1s", 3661s},  {"5m", 5min},      {"0s", 0s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops at the first text that fails to parse, since reading *got from an error would be
    // undefined.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, RejectsInvalidTexts) {
  // "9999999999999h" is well formed but comes to about 3.6e25 ns, far past the 9.2e18 a signed
  // 64-bit count holds.
  for (const char* text : {"", "30", "abc", "1x", "s", ".s", "-", "1m30", "9999999999999h", "1 s"}) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(ErrInvalidDuration)) << text;
  }
  // The texts differ by cause, while the kind checked above is the same for all three.
  EXPECT_EQ(ParseDuration("abc").error().message(), "time: invalid duration \"abc\"");
  EXPECT_EQ(ParseDuration("30").error().message(), "time: missing unit in duration \"30\"");
  EXPECT_EQ(ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Duration, FormatsCompactly) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {500ms, "500ms"},  {30s, "30s"},       {60s, "1m0s"},   {90s, "1m30s"},
      {5min, "5m0s"},    {1h, "1h0m0s"},    {1500ms, "1.5s"},   {-2s, "-2s"},    {1us, "1\xC2\xB5s"},
      {7ns, "7ns"},      {1250us, "1.25ms"}, {3661s, "1h1m1s"},
  };
  // Minutes and hours keep their zero lower units (60s gives "1m0s"), while a value under a second
  // takes one unit with a fraction (1250us gives "1.25ms").
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace base
