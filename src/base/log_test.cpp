#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/quote.h"

namespace base {
namespace {

// Takes every line the logger writes and every line it hands to the sink,
// without their time stamps ("2025-03-04 09:15:02 " is 20 bytes).
class Captured {
 public:
  Captured() {
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      written_.emplace_back(line);
    });
    SetLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      sunk_.push_back(line);
    });
  }
  ~Captured() {
    SetLogSink(nullptr);
    SetLogOutput(nullptr);
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::string> Sunk() {
    std::lock_guard lock(mu_);
    return sunk_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> written_, sunk_;
};

std::string untimed(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// Outside text in a log line, both as a caller marks it (LogText) and as a
// caller forgot to (the logger's own escapes): either way the log and the
// station screen's live log get one line, the same line, in which the
// outside text cannot pass for another line or for words of the message.
TEST(LogLine, OutsideTextStaysOnItsLine) {
  const std::string longText(500, 'A');
  // 1 + 100 * 2 bytes: the cut must fall after a whole "é".
  const std::string longAccents = "x" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  std::string cutAccents = "x";
  for (int i = 0; i < 59; ++i) cutAccents += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text;
    std::string marked;  // "rx={}" with LogText
    std::string raw;     // "rx={}" with the text as it is
  };
  const Case cases[] = {
      {"a plain value", "RX77", "rx=RX77", "rx=RX77"},
      {"a URL-like value", "https://x.example/a-b_c.d~e%20f", "rx=https://x.example/a-b_c.d~e%20f",
       "rx=https://x.example/a-b_c.d~e%20f"},
      {"a forged log line", "RX77\n1999-01-01 00:00:00 [post] ok serial=1234567B",
       R"(rx="RX77\n1999-01-01 00:00:00 [post] ok serial=1234567B")",
       R"(rx=RX77\n1999-01-01 00:00:00 [post] ok serial=1234567B)"},
      {"a carriage return", "RX1\rRX2", R"(rx="RX1\rRX2")", R"(rx=RX1\rRX2)"},
      {"a tab", "a\tb", R"(rx="a\tb")", R"(rx=a\tb)"},
      {"a NUL", std::string("a\0b", 3), R"(rx="a\x00b")", R"(rx=a\x00b)"},
      {"a terminal escape", "\x1b[2J", R"(rx="\x1b[2J")", R"(rx=\x1b[2J)"},
      {"DEL", "a\x7f", R"(rx="a\x7f")", R"(rx=a\x7f)"},
      {"NEL, a C1 line break",
       "a\xC2\x85"
       "b",
       R"(rx="a\u0085b")", R"(rx=a\u0085b)"},
      {"CSI, a C1 control",
       "\xC2\x9B"
       "2J",
       R"(rx="\u009b2J")", R"(rx=\u009b2J)"},
      {"a line separator",
       "a\xE2\x80\xA8"
       "b",
       R"(rx="a\u2028b")", R"(rx=a\u2028b)"},
      {"a right-to-left override",
       "RX\xE2\x80\xAE"
       "77",
       R"(rx="RX\u202e77")", R"(rx=RX\u202e77)"},
      {"a left-to-right embedding",
       "\xE2\x80\xAA"
       "x",
       R"(rx="\u202ax")", R"(rx=\u202ax)"},
      {"a right-to-left isolate",
       "\xE2\x81\xA7"
       "x",
       R"(rx="\u2067x")", R"(rx=\u2067x)"},
      {"a left-to-right mark",
       "\xE2\x80\x8E"
       "x",
       R"(rx="\u200ex")", R"(rx=\u200ex)"},
      {"an Arabic letter mark",
       "\xD8\x9C"
       "x",
       R"(rx="\u061cx")", R"(rx=\u061cx)"},
      {"a byte that is not UTF-8", "a\xff", R"(rx="a\xff")", R"(rx=a\xff)"},
      {"a space and quotes", "RX1 serial=\"X\"", R"(rx="RX1 serial=\"X\"")", R"(rx=RX1 serial="X")"},
      {"an empty value", "", R"(rx="")", "rx="},
      {"accented letters", "caf\xC3\xA9", "rx=\"caf\xC3\xA9\"", "rx=caf\xC3\xA9"},
      {"an over-long value", longText, "rx=\"" + std::string(120, 'A') + "\"... (500 bytes)", "rx=" + longText},
      {"an over-long value cut after a whole character", longAccents, "rx=\"" + cutAccents + "\"... (201 bytes)",
       "rx=" + longAccents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured log;
    Logf("scan", "rx={}", LogText(c.text));
    Logf("scan", "rx={}", c.text);
    std::vector<std::string> written = log.Written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(untimed(written[0]), "[scan] " + c.marked);
    EXPECT_EQ(untimed(written[1]), "[scan] " + c.raw);
    EXPECT_EQ(log.Sunk(), written) << "the live log gets the very lines of the log";
  }
}

// Plain lines (start-up failures, the mock's log) are kept to one line too.
TEST(LogLine, PlainLinesAreEscapedAlike) {
  Captured log;
  LogPlain("config: parse a\nb\x1b[0m\xE2\x80\xAE");
  EXPECT_EQ(log.Written(), std::vector<std::string>{R"(config: parse a\nb\x1b[0m\u202e)"});
  EXPECT_TRUE(log.Sunk().empty());
}

}  // namespace
}  // namespace base
