#include "classify/classify.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "serialcode/serialcode.h"

namespace classify {
namespace {

struct Case {
  const char* name;
  std::string line;
  Kind kind;
  std::string serial = {};
  FillData fill = {};
};

TEST(Classify, Table) {
  const Case cases[] = {
      {"lower-case serial", "1234567b", KindSerial, "1234567B"},
      {"serial with spaces", "  1234567B \t", KindSerial, "1234567B"},
      {"serial with look-alike letters", "ilo1234k", KindSerial, "1101234K"},
      {"U is not in the alphabet", "1234567U", KindUnknown},
      {"nine characters", "1234567BB", KindUnknown},
      {"check mismatch", "1234567C", KindUnknown},
      {"empty", "", KindUnknown},
      {"only spaces", " \t ", KindUnknown},

      {"URL query",
       "https://rx.example.com/fill?rx=RX100&ndc=12345678901&sig=Take+one%20tablet&lang=es",
       KindFill,
       "",
       {"RX100", "12345678901", "Take one tablet", "es"}},
      {"URL fragment only",
       "https://rx.example.com/f#rx=R1&ndc=0002&sig=daily",
       KindFill,
       "",
       {"R1", "0002", "daily", ""}},
      {"empty query value falls back to the fragment",
       "https://x.example/f?rx=&ndc=5#rx=R9&ndc=6",
       KindFill,
       "",
       {"R9", "5", "", ""}},
      {"first query value wins", "https://x.example/f?rx=A&rx=B&ndc=5", KindFill, "", {"A", "5", "", ""}},
      {"malformed fragment is ignored", "https://x.example/f?rx=R1&ndc=55#sig=%zz", KindFill, "", {"R1", "55", "", ""}},
      {"malformed fragment carried the ndc", "https://x.example/f?rx=R1#ndc=55&sig=%zz", KindUnknown},
      {"semicolon makes a fragment malformed", "https://x.example/f?rx=R1#ndc=55;x", KindUnknown},
      {"malformed query pair is skipped", "https://x.example/f?rx=%zz&rx=R2&ndc=7", KindFill, "", {"R2", "7", "", ""}},
      {"NDC from an eleven-digit path segment",
       "https://x.example/ndc/12345678901?rx=R1",
       KindFill,
       "",
       {"R1", "12345678901", "", ""}},
      {"NDC path with a trailing slash",
       "https://x.example/12345678901/?rx=R1",
       KindFill,
       "",
       {"R1", "12345678901", "", ""}},
      {"NDC path of nine digits", "https://x.example/123456789?rx=R1", KindFill, "", {"R1", "123456789", "", ""}},
      {"NDC path of thirteen digits",
       "https://x.example/1234567890123?rx=R1",
       KindFill,
       "",
       {"R1", "1234567890123", "", ""}},
      {"NDC path of eight digits", "https://x.example/12345678?rx=R1", KindUnknown},
      {"NDC path of fourteen digits", "https://x.example/12345678901234?rx=R1", KindUnknown},
      {"NDC path with a dash", "https://x.example/12345-6789-01?rx=R1", KindUnknown},
      {"query ndc beats the path", "https://x.example/12345678901?rx=R1&ndc=9", KindFill, "", {"R1", "9", "", ""}},
      {"ndc without rx", "https://x.example/f?ndc=12345678901", KindUnknown},
      {"no ://", "https:x.example/f?rx=1&ndc=2", KindUnknown},
      {"space in the host", "https://exa mple.com/f?rx=1&ndc=2", KindUnknown},
      {"bad escape in the path", "https://x.example/%zz?rx=1&ndc=2", KindUnknown},
      {"control character", "https://x.example/a\tb?rx=1&ndc=2", KindUnknown},
      {"port that is not a number", "https://x.example:abc/?rx=1&ndc=2", KindUnknown},
      {"port and user", "https://u:p@x.example:8443/f?rx=1&ndc=2", KindFill, "", {"1", "2", "", ""}},
      {"starts with a colon", "://x.example/f?rx=1&ndc=2", KindUnknown},

      {"pipe label", "PX|123|456|take one|daily", KindFill, "", {"123", "456", "take one|daily", ""}},
      {"pipe label trims rx and ndc, not the directions",
       "PX| 123 |456 |  take ",
       KindFill,
       "",
       {"123", "456", "  take", ""}},
      {"pipe label with empty directions", "PX|1|2|", KindFill, "", {"1", "2", "", ""}},
      {"pipe label holding a URL", "PX|1|2|http://x.example", KindFill, "", {"1", "2", "http://x.example", ""}},
      {"three fields", "PX|123|456", KindUnknown},
      {"lower-case tag", "px|123|456|x", KindUnknown},
      {"tag with a space", "PX |123|456|x", KindUnknown},
      {"rx only spaces", "PX|   |456|x", KindUnknown},
      {"empty ndc", "PX|1||x", KindUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s = Classify(c.line);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.serial, c.serial);
    if (c.kind == KindFill) {
      ASSERT_TRUE(s.fill);
      EXPECT_EQ(*s.fill, c.fill) << s.fill->RxNumber << "/" << s.fill->NDC << "/" << s.fill->Sig << "/" << s.fill->Lang;
    } else {
      EXPECT_FALSE(s.fill);
    }
  }
}

// Whatever arrives, Classify answers, and what it answers holds together.
TEST(Classify, ArbitraryInput) {
  std::mt19937 rng(7);
  const std::string seeds[] = {"https://x.example/12345678901?rx=R1&ndc=2#sig=a", "PX|1|2|3", "1234567B",
                               "http://[::1]:80/?rx=1&ndc=2"};
  const std::string alphabet = "%#?&=/:|@[]+; \t\x7f\xff\xc3PXrxndc0123456789ABZ";
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[i % 4];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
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
      case KindSerial:
        EXPECT_TRUE(serialcode::Validate(s.serial)) << line;
        break;
      case KindFill:
        ASSERT_TRUE(s.fill) << line;
        EXPECT_FALSE(s.fill->RxNumber.empty()) << line;
        EXPECT_FALSE(s.fill->NDC.empty()) << line;
        break;
      case KindUnknown:
        EXPECT_FALSE(s.fill) << line;
        break;
    }
  }
  std::string huge(1 << 20, '|');
  EXPECT_EQ(Classify("PX|1|2" + huge).kind, KindFill);
  EXPECT_EQ(Classify(std::string(1 << 20, '%')).kind, KindUnknown);
}

}  // namespace
}  // namespace classify
