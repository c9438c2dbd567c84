/*
 * Tests Classify in two ways. The table fixes the exact result for lines chosen around the rules
 * of the URL, pipe and serial forms. The second test edits valid lines at random and checks only
 * that the result is consistent, since the right kind of an edited line is not known beforehand.
 * Both go through Classify, so the URL parsing and the order of the attempts are tested along with
 * it.
 */
#include "classify/classify.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "serialcode/serialcode.h"

namespace classify {
namespace {

// One line and the Scan expected for it. The defaults let an Unknown row stop after kind; serial
// must then be empty and the fill absent.
struct Case {
  const char* name;
  std::string line;
  Kind kind;
  std::string serial = {};
  FillData fill = {};
};

// Some rows hold a limit from both sides: a last path segment of 9 or 13 digits is taken as the
// NDC, one of 8 or 14 is not. Others fix which source counts. With "?rx=R1#ndc=55&sig=%zz" the ndc
// decodes, but the bad sig discards the whole fragment, so no NDC is left and the line is Unknown.
// In "PX| 123 |456 |  take " the directions keep their two leading spaces, while the last space
// goes when Classify trims the line.
TEST(Classify, Table) {
  const Case cases[] = {
      {"lower-case serial", "1234567b", Kind::Serial, "1234567B"},
      {"serial with spaces", "  1234567B \t", Kind::Serial, "1234567B"},
      {"serial with look-alike letters", "ilo1234k", Kind::Serial, "1101234K"},
      {"U is not in the alphabet", "1234567U", Kind::Unknown},
      {"nine characters", "1234567BB", Kind::Unknown},
      {"check mismatch", "1234567C", Kind::Unknown},
      {"empty", "", Kind::Unknown},
      {"only spaces", " \t ", Kind::Unknown},

      {"URL query",
       "https://rx.example.com/fill?rx=RX100&ndc=12345678901&sig=Take+one%20tablet&lang=es",
       Kind::Fill,
       "",
       {"RX100", "12345678901", "Take one tablet", "es"}},
      {"URL fragment only",
       "https://rx.example.com/f#rx=R1&ndc=0002&sig=daily",
       Kind::Fill,
       "",
       {"R1", "0002", "daily", ""}},
      {"empty query value falls back to the fragment",
       "https://x.example/f?rx=&ndc=5#rx=R9&ndc=6",
       Kind::Fill,
       "",
       {"R9", "5", "", ""}},
      {"first query value wins", "https://x.example/f?rx=A&rx=B&ndc=5", Kind::Fill, "", {"A", "5", "", ""}},
      {"malformed fragment is ignored", "https://x.example/f?rx=R1&ndc=55#sig=%zz", Kind::Fill, "", {"R1", "55", "", ""}},
      {"malformed fragment carried the ndc", "https://x.example/f?rx=R1#ndc=55&sig=%zz", Kind::Unknown},
      {"semicolon makes a fragment malformed", "https://x.example/f?rx=R1#ndc=55;x", Kind::Unknown},
      {"malformed query pair is skipped", "https://x.example/f?rx=%zz&rx=R2&ndc=7", Kind::Fill, "", {"R2", "7", "", ""}},
      {"NDC from an eleven-digit path segment",
       "https://x.example/ndc/12345678901?rx=R1",
       Kind::Fill,
       "",
       {"R1", "12345678901", "", ""}},
      {"NDC path with a trailing slash",
       "https://x.example/12345678901/?rx=R1",
       Kind::Fill,
       "",
       {"R1", "12345678901", "", ""}},
      {"NDC path of nine digits", "https://x.example/123456789?rx=R1", Kind::Fill, "", {"R1", "123456789", "", ""}},
      {"NDC path of thirteen digits",
       "https://x.example/1234567890123?rx=R1",
       Kind::Fill,
       "",
       {"R1", "1234567890123", "", ""}},
      {"NDC path of eight digits", "https://x.example/12345678?rx=R1", Kind::Unknown},
      {"NDC path of fourteen digits", "https://x.example/12345678901234?rx=R1", Kind::Unknown},
      {"NDC path with a dash", "https://x.example/12345-6789-01?rx=R1", Kind::Unknown},
      {"query ndc beats the path", "https://x.example/12345678901?rx=R1&ndc=9", Kind::Fill, "", {"R1", "9", "", ""}},
      {"ndc without rx", "https://x.example/f?ndc=12345678901", Kind::Unknown},
      {"no ://", "https:x.example/f?rx=1&ndc=2", Kind::Unknown},
      {"space in the host", "https://exa mple.com/f?rx=1&ndc=2", Kind::Unknown},
      {"bad escape in the path", "https://x.example/%zz?rx=1&ndc=2", Kind::Unknown},
      {"control character", "https://x.example/a\tb?rx=1&ndc=2", Kind::Unknown},
      {"port that is not a number", "https://x.example:abc/?rx=1&ndc=2", Kind::Unknown},
      {"port and user", "https://u:p@x.example:8443/f?rx=1&ndc=2", Kind::Fill, "", {"1", "2", "", ""}},
      {"starts with a colon", "://x.example/f?rx=1&ndc=2", Kind::Unknown},

      {"pipe label", "PX|123|456|take one|daily", Kind::Fill, "", {"123", "456", "take one|daily", ""}},
      {"pipe label trims rx and ndc, not the directions",
       "PX| 123 |456 |  take ",
       Kind::Fill,
       "",
       {"123", "456", "  take", ""}},
      {"pipe label with empty directions", "PX|1|2|", Kind::Fill, "", {"1", "2", "", ""}},
      {"pipe label holding a URL", "PX|1|2|http://x.example", Kind::Fill, "", {"1", "2", "http://x.example", ""}},
      {"three fields", "PX|123|456", Kind::Unknown},
      {"lower-case tag", "px|123|456|x", Kind::Unknown},
      {"tag with a space", "PX |123|456|x", Kind::Unknown},
      {"rx only spaces", "PX|   |456|x", Kind::Unknown},
      {"empty ndc", "PX|1||x", Kind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s = Classify(c.line);
    EXPECT_EQ(s.kind, c.kind);
    // Compared for every kind, so a Fill or Unknown result that carries a serial fails too.
    EXPECT_EQ(s.serial, c.serial);
    if (c.kind == Kind::Fill) {
      // Ends the test before the dereference below if there is no fill.
      ASSERT_TRUE(s.fill);
      EXPECT_EQ(*s.fill, c.fill) << s.fill->RxNumber << "/" << s.fill->NDC << "/" << s.fill->Sig << "/" << s.fill->Lang;
    } else {
      EXPECT_FALSE(s.fill);
    }
  }
}

// Whatever arrives, Classify answers, and what it answers holds together.
TEST(Classify, ArbitraryInput) {
  // The fixed seed repeats the same 20000 lines on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string seeds[] = {"https://x.example/12345678901?rx=R1&ndc=2#sig=a", "PX|1|2|3", "1234567B",
                               "http://[::1]:80/?rx=1&ndc=2"};
  // Mixes separators and the escape sign with a tab, DEL and bytes above 0x7f, to push edits
  // towards the parsers' special cases.
  const std::string alphabet = "%#?&=/:|@[]+; \t\x7f\xff\xc3PXrxndc0123456789ABZ";
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[i % 4];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size: an insertion there appends, while erasing or replacing
      // does nothing.
      std::size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          line.insert(at, 1, c);
          break;
        case 1:
          if (at < line.size()) line.erase(at, 1);
          break;
        default:
          if (at < line.size()) line[at] = c;
          break;
      }
    }
    Scan s = Classify(line);
    switch (s.kind) {
      case Kind::Serial:
        // The code is validated again in its normalized form, not as it was scanned.
        EXPECT_TRUE(serialcode::Validate(s.serial)) << line;
        break;
      case Kind::Fill:
        ASSERT_TRUE(s.fill) << line;
        EXPECT_FALSE(s.fill->RxNumber.empty()) << line;
        EXPECT_FALSE(s.fill->NDC.empty()) << line;
        break;
      case Kind::Unknown:
        EXPECT_FALSE(s.fill) << line;
        break;
    }
  }
  // For long input, 1048576 pipes after "PX|1|2" still make a label, whose directions are the
  // 1048575 pipes after the third separator. The equally long run of "%" fits no form.
  std::string huge(1 << 20, '|');
  EXPECT_EQ(Classify("PX|1|2" + huge).kind, Kind::Fill);
  EXPECT_EQ(Classify(std::string(1 << 20, '%')).kind, Kind::Unknown);
}

}  // namespace
}  // namespace classify
