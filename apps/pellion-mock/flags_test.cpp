/*
 * Checks the command line parser in-process, through a helper that collects the printed text
 * beside the result. One test covers defaults and accepted spellings, the other the exact help
 * text and the first line of each kind of error.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace mock {
namespace {

struct Parsed {
  ParseResult r;
  std::string out;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  p.r = ParseFlags(args, [&](std::string_view t) { p.out += t; });
  return p;
}

TEST(FlagsTest, DefaultsAndForms) {
  Parsed none = Parse({});
  EXPECT_FALSE(none.r.exit_status);
  EXPECT_EQ(none.r.flags.addr, ":8477");
  EXPECT_FALSE(none.r.flags.fail);
  EXPECT_EQ(none.r.flags.serials, "TEST000W,TEST001X,TEST002Y,TEST003Z");

  // Parsing stops at "rest", so the trailing -fail=false is never read and fail keeps the true set
  // before it.
  Parsed all = Parse({"--addr", "127.0.0.1:9", "-fail", "-serials=A,B", "rest", "-fail=false"});
  EXPECT_FALSE(all.r.exit_status);
  EXPECT_EQ(all.r.flags.addr, "127.0.0.1:9");
  EXPECT_TRUE(all.r.flags.fail) << "flags end at the first non-flag";
  EXPECT_EQ(all.r.flags.serials, "A,B");

  EXPECT_FALSE(Parse({"--fail=0"}).r.flags.fail);
  EXPECT_TRUE(Parse({"-fail=T"}).r.flags.fail);
  // A bare "--" ends the flags too, which leaves -fail as a plain argument.
  EXPECT_EQ(Parse({"--", "-fail"}).r.flags.fail, false);
}

TEST(FlagsTest, HelpAndErrors) {
  Parsed help = Parse({"-h"});
  EXPECT_EQ(help.r.exit_status, 0);
  EXPECT_EQ(help.out,
            "Usage of pellion-mock:\n"
            "  -addr string\n"
            "    \tlisten address (default \":8477\")\n"
            "  -fail\n"
            "    \talways return 500 (to test the agent's offline queue)\n"
            "  -serials string\n"
            "    \tcomma-separated pool the claim endpoint hands out (default "
            "\"TEST000W,TEST001X,TEST002Y,TEST003Z\")\n");

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-fail=maybe"}, "invalid boolean value \"maybe\" for -fail: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.r.exit_status, 2) << c.first_line;
    // The error comes first and the usage text follows it, so only the part before the first
    // newline is compared with the expected message.
    EXPECT_EQ(p.out.substr(0, p.out.find('\n')), c.first_line);
    EXPECT_NE(p.out.find("Usage of pellion-mock:"), std::string::npos);
  }
}

}  // namespace
}  // namespace mock
