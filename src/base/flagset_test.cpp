/*
 * Checks the accepted spellings of booleans and integers, then a whole command line with one flag
 * of each kind. Integers go through FlagSet::Parse, because their parser is private to the
 * implementation; each case builds its own set, so nothing carries over.
 */
#include "base/flagset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ParseBool, GoSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* x : {"", "yes", "tRUE", "2"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

TEST(FlagSet, Integers) {
  struct Case {
    std::string in;
    std::optional<int> want;
  };
  // An empty want means Parse must fail. The last three rows mark the edges of int: the magnitude
  // 2147483648 passes only with a minus sign.
  const Case cases[] = {{"9600", 9600},
                        {"-5", -5},
                        {"+7", 7},
                        {"0x10", 16},
                        {"0o17", 15},
                        {"017", 15},
                        {"0b101", 5},
                        {"0", 0},
                        {"1_000", 1000},
                        {"0x_1F", 31},
                        {"1__0", {}},
                        {"_1", {}},
                        {"1_", {}},
                        {"", {}},
                        {"0x", {}},
                        {"09", {}},
                        {"12a", {}},
                        {"2147483647", 2147483647},
                        {"-2147483648", -2147483648},
                        {"2147483648", {}}};
  for (const auto& c : cases) {
    // No row expects -1, so a Parse that succeeded without writing the target would show up.
    int v = -1;
    FlagSet fs("t");
    fs.Int("n", &v, "");
    // As a separate argument, "-5" must be read as a value and not as a flag, and "" must reach
    // the integer parser.
    auto st = fs.Parse({"-n", c.in});
    EXPECT_EQ(st.has_value(), c.want.has_value()) << c.in;
    if (c.want && st) {
      EXPECT_EQ(v, *c.want) << c.in;
    }
  }
}

TEST(FlagSet, EachTargetTakesItsOwnKindOfValue) {
  bool b = false;
  std::string s = "keep";
  int n = 0;
  base::Duration d{};
  FlagSet fs("t");
  fs.Bool("b", &b, "a boolean");
  fs.String("s", &s, "a text");
  fs.Int("n", &n, "a number");
  fs.Duration("d", &d, "a duration");
  // Only s starts with a nonzero value, so only its line carries a default.
  EXPECT_EQ(fs.Usage(),
            "Usage of t:\n  -b\n    \ta boolean\n  -s string\n    \ta text (default \"keep\")\n  -n int\n    \ta "
            "number\n  -d duration\n    \ta duration\n");
  // Mixes both dash forms and both ways to give a value. "rest" stops the parsing, so the
  // "-b=false" after it must leave b true and land in Rest().
  ASSERT_TRUE(fs.Parse({"-b", "--s=x", "-n", "0x1f", "--d", "1m30s", "rest", "-b=false"}));
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 31);
  EXPECT_EQ(d, 90s);
  EXPECT_EQ(fs.Rest(), (std::vector<std::string>{"rest", "-b=false"}));
  EXPECT_EQ(fs.Given(), (std::set<std::string>{"b", "s", "n", "d"}));
}

}  // namespace
}  // namespace base
