/*
 * Checks the command line through its public functions: lines that are accepted, lines that are
 * refused, the desktop build's default and the usage text. Accepted and refused lines are kept in
 * tables, where a row holds the arguments and what must come of them, and a loop runs each table.
 * Complaints are compared word for word and the set of given flags as a whole, so rewording a
 * message or adding a flag to a row means changing the expectation with it.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include "base/flagset.h"
#include "config/program.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// One accepted command line. check looks only at the fields the row is about, while given must
// match the reported flag names exactly; name labels the row when it fails.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
  std::set<std::string> given;
};

TEST(CommandLine, Table) {
  // In the row with the repeated flag, 0x2580 is 2*4096 + 5*256 + 8*16 = 9600, so it also shows
  // that hexadecimal numbers are accepted. The name appears once in given, which is a set.
  const Case cases[] = {
      {"defaults",
       {},
       [](const Options& o) {
         EXPECT_FALSE(o.sim);
         EXPECT_EQ(o.baud, 9600);
         EXPECT_EQ(o.endpoint, "http://localhost:8477");
         EXPECT_EQ(o.expiry, 30s);
         EXPECT_EQ(o.chipTimeout, 60s);
         EXPECT_EQ(o.mode_idle, 5min);
         EXPECT_EQ(o.ui_port, 8478);
         EXPECT_EQ(o.claimPath, "/api/serials/claim");
         EXPECT_FALSE(o.tray);  // the console build
         EXPECT_TRUE(o.card);
         // Compared with the function's own answer, as the host name differs from machine to
         // machine.
         EXPECT_EQ(o.station, defaultStation());
       },
       {}},
      {"one or two dashes, = or a separate value",
       {"-port", "COM3", "--baud=19200", "--expiry", "45s", "-ui-port=9000"},
       [](const Options& o) {
         EXPECT_EQ(o.port, "COM3");
         EXPECT_EQ(o.baud, 19200);
         EXPECT_EQ(o.expiry, 45s);
         EXPECT_EQ(o.ui_port, 9000);
       },
       {"port", "baud", "expiry", "ui-port"}},
      {"bare booleans and =false",
       {"--sim", "-release", "--card=false", "-tray=0"},
       [](const Options& o) {
         EXPECT_TRUE(o.sim);
         EXPECT_TRUE(o.release);
         EXPECT_FALSE(o.card);
         // False is also the default here, so the value alone proves little; "tray" in the given
         // set shows that the flag was read.
         EXPECT_FALSE(o.tray);
       },
       {"sim", "release", "card", "tray"}},
      {"given with an empty value still counts",
       {"--station="},
       [](const Options& o) { EXPECT_EQ(o.station, ""); },
       {"station"}},
      {"a value may start with a dash",
       {"--api-key", "-secret-"},
       [](const Options& o) { EXPECT_EQ(o.apiKey, "-secret-"); },
       {"api-key"}},
      {"the last of a repeated flag wins",
       {"--baud", "1200", "--baud", "0x2580"},
       [](const Options& o) { EXPECT_EQ(o.baud, 9600); },
       {"baud"}},
      {"both autostart flags",
       {"--install-autostart", "--remove-autostart"},
       [](const Options& o) {
         // The parser sees no conflict between the two: both come out true, and choosing is left
         // to its caller.
         EXPECT_TRUE(o.install_autostart);
         EXPECT_TRUE(o.remove_autostart);
       },
       {"install-autostart", "remove-autostart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = ParseCommandLine(c.args, false);
    // An assertion rather than an expectation, because the lines below read the value, which a
    // failed parse does not have. It ends the test, so later rows do not run.
    ASSERT_TRUE(cl) << cl.error().message();
    c.check(cl->opts);
    EXPECT_EQ(cl->given, c.given);
  }
}

// The desktop build runs with the tray unless the command line turns it
// off; its usage says so.
TEST(CommandLine, TheDesktopBuildDefaultsToTheTray) {
  auto cl = ParseCommandLine({}, true);
  ASSERT_TRUE(cl);
  EXPECT_TRUE(cl->opts.tray);
  // The tray is on without having been asked for, so a default does not count as given.
  EXPECT_TRUE(cl->given.empty());
  cl = ParseCommandLine({"--tray=false"}, true);
  ASSERT_TRUE(cl);
  EXPECT_FALSE(cl->opts.tray);
  // The tray flag's default is all that differs between the two texts.
  EXPECT_NE(UsageText(true), UsageText(false));
}

TEST(CommandLine, Complaints) {
  struct Bad {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Several rows turn on small details. 99999999999 is a well-formed number but above 2147483647,
  // the largest 32-bit int, hence "out of range" and not "parse error". A lone "-" is itself the
  // leftover word, while "--" only ends the flags, so the complaint names the "--port" after it.
  // The key with a NUL is built with length 10, nine visible characters and the NUL; without the
  // length the string would stop before it.
  const Bad cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--sim", "-x=1"}, "flag provided but not defined: -x"},
      {{"--baud", "fast"}, "invalid value \"fast\" for flag -baud: parse error"},
      {{"--baud=99999999999"}, "invalid value \"99999999999\" for flag -baud: value out of range"},
      {{"--expiry", "soon"}, "invalid value \"soon\" for flag -expiry: parse error"},
      {{"--sim=maybe"}, "invalid boolean value \"maybe\" for -sim: parse error"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"---sim"}, "bad flag syntax: ---sim"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--sim", "autostart-box.txt"},
       "argument \"autostart-box.txt\" is not a flag (flags begin with -), so it means "
       "nothing here"},
      // A boolean takes no separate value: "false" ends the flags, and is
      // refused rather than read as true with the rest ignored.
      {{"--sim", "false", "--release"},
       "argument \"false\" is not a flag (flags begin with -), so it means nothing here"},
      // A subcommand is one only as the first argument.
      {{"--sim", "setup", "--port", "COM3"},
       "argument \"setup\" is not a flag (flags begin with -), so it means nothing here"},
      {{"-", "--sim"}, "argument \"-\" is not a flag (flags begin with -), so it means nothing here"},
      {{"--sim", "--", "--port", "COM3"},
       "argument \"--port\" is not a flag (flags begin with -), so it means nothing here"},
      {{"--api-key", "KEYMARK-1\r\nX-Injected: 1"},
       "invalid value for flag -api-key: the key has a line break or another control character in it, which no key "
       "has"},
      {{"--api-key", std::string("KEYMARK-1\0", 10)},
       "invalid value for flag -api-key: the key has a line break or another control character in it, which no key "
       "has"},
      {{"--endpoint", "https://good.example/x y"},
       "invalid value \"https://good.example/x y\" for flag -endpoint: a space has no place in an address; write it "
       "as %20"},
      {{"--endpoint=localhost:8477"},
       "invalid value \"localhost:8477\" for flag -endpoint: it does not start with "
       "https://"},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args, false);
    ASSERT_FALSE(cl) << c.complaint;
    // The kind is checked besides the text because ParseCommandLine rewrites some messages, and
    // callers still go by the kind.
    EXPECT_TRUE(cl.error().Is(base::ErrBadFlag));
    EXPECT_EQ(cl.error().message(), c.complaint);
  }
  // Help is recognised behind another flag too. The first entry spells out its type because the
  // loop deduces the element type from this list, and a bare braced entry gives it nothing to go
  // by.
  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"--sim", "-h"}}) {
    auto cl = ParseCommandLine(help, false);
    ASSERT_FALSE(cl);
    EXPECT_TRUE(cl.error().Is(base::ErrHelp));
  }
}

TEST(CommandLine, UsageListsEveryFlagInOrderWithDefaults) {
  std::string u = UsageText(false);
  // Boolean flags have no type name after them, so they are matched up to the line break. That
  // also keeps "-ui" from matching "-ui-port", and "-nfc-sim" from matching "-nfc-sim-serial".
  const char* order[] = {"-sim\n",
                         "-port string",
                         "-baud int",
                         "-list-ports\n",
                         "-endpoint string",
                         "-endpoint-prod\n",
                         "-api-key string",
                         "-station string",
                         "-queue-file string",
                         "-expiry duration",
                         "-write-blank\n",
                         "-nfc-sim\n",
                         "-nfc-sim-serial string",
                         "-nfc-reader string",
                         "-list-readers\n",
                         "-claim-path string",
                         "-ledger-file string",
                         "-chip-timeout duration",
                         "-release\n",
                         "-batch-void\n",
                         "-reason string",
                         "-list-reasons\n",
                         "-ui\n",
                         "-ui-port int",
                         "-quiet\n",
                         "-mode-idle duration",
                         "-install-autostart\n",
                         "-remove-autostart\n",
                         "-supervise\n",
                         "-tray\n",
                         "-card\n",
                         "-log-file string"};
  std::size_t at = 0;
  for (const char* flag : order) {
    // Searching on from the previous match is what checks the order: a flag listed too early is
    // not found. The two spaces tie the match to an entry's own line instead of a mention inside a
    // help text.
    std::size_t found = u.find(std::string("  ") + flag, at);
    ASSERT_NE(found, std::string::npos) << flag;
    at = found;
  }
  // Defaults are written by type: numbers bare, strings in quotes, durations with units, so five
  // minutes reads 5m0s.
  EXPECT_NE(u.find("serial port speed (ignored by USB serial scanners) (default 9600)"), std::string::npos);
  EXPECT_NE(u.find("binding endpoint base URL (default \"http://localhost:8477\")"), std::string::npos);
  EXPECT_NE(u.find("(10s to 60s) (default 30s)"), std::string::npos);
  EXPECT_NE(u.find("with --tray, show the native corner card (default true)"), std::string::npos);
  EXPECT_NE(u.find("goes back to filling (default 5m0s)"), std::string::npos);
}

}  // namespace
}  // namespace agent
