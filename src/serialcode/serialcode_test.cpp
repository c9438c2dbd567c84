/*
 * Pins down which texts count as serial codes and which error each bad one gets. Fixed tables
 * cover normalizing, trimming and validation, while a generated set of bodies confirms that
 * CheckCharacter and Validate agree on every possible eighth character.
 */
#include "serialcode/serialcode.h"

#include <gtest/gtest.h>

#include <string>

namespace serialcode {
namespace {

TEST(Normalize, TrimsUppercasesAndReadsLookalikes) {
  EXPECT_EQ(Normalize("  1234567b \t"), "1234567B");
  EXPECT_EQ(Normalize("ilo12345"), "11012345");
  EXPECT_EQ(Normalize("ILO"), "110");
  EXPECT_EQ(Normalize("\xC2\xA0"
                      "abc\xE3\x80\x80"),
            "ABC");  // no-break and ideographic spaces
  EXPECT_EQ(Normalize(""), "");
}

struct ValidateCase {
  std::string text;
  const base::ErrorKind* want;  // nullptr: valid
};

TEST(Validate, Table) {
  // Each failing text breaks the first rule it is meant to hit: 1234-67B has eight bytes, so the
  // hyphen is found by the alphabet test and not by the length test.
  const ValidateCase cases[] = {
      {"00000000", nullptr},
      {"1234567B", nullptr},
      {"1234567b", nullptr},
      {" 1234567B ", nullptr},
      {"1234567C", &ErrCheckMismatch},
      {"ilo12345", &ErrCheckMismatch},  // read as 11012345
      {"ilo1234k", nullptr},            // read as 1101234K
      {"1234567U", &ErrInvalidChar},
      {"1234-67B", &ErrInvalidChar},
      {"1234567", &ErrLength},
      {"1234567BB", &ErrLength},
      {"", &ErrLength},
      {"1234567\xC3\x9C", &ErrLength},  // a two-byte character makes nine bytes
  };
  for (const auto& c : cases) {
    auto st = Validate(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().message();
    } else {
      // Stops here on an unexpected success, because the lines below read the error.
      ASSERT_FALSE(st) << c.text;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.text << ": " << st.error().message();
      EXPECT_EQ(st.error().message(), c.want->text());
    }
  }
}

TEST(Validate, RemainderWithoutSymbolIsNeverValid) {
  // The body 0000010 leaves 32 modulo 37: no eighth character is accepted.
  EXPECT_FALSE(CheckCharacter("0000010"));
  for (char c : kAlphabet) {
    auto st = Validate(std::string("0000010") + c);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCheckMismatch));
  }
}

TEST(CheckCharacter, MatchesValidate) {
  EXPECT_EQ(CheckCharacter("0000000"), '0');
  EXPECT_EQ(CheckCharacter("1234567"), 'B');
  EXPECT_FALSE(CheckCharacter("123456"));
  EXPECT_FALSE(CheckCharacter("123456U"));
  // Every body with a check character makes a valid code, and exactly one.
  int checked = 0;
  for (int n = 0; n < 2000; ++n) {
    std::string body;
    // Unsigned multiplication wraps, scattering n over the 32-bit range. Seven base-32 digits need
    // 35 bits, so the last symbol is only ever 0 to 3.
    unsigned v = static_cast<unsigned>(n) * 2654435761u;
    for (int i = 0; i < 7; ++i, v /= 32) body += kAlphabet[v % 32];
    auto check = CheckCharacter(body);
    if (!check) continue;
    ++checked;
    for (char c : kAlphabet) EXPECT_EQ(bool(Validate(body + c)), c == *check) << body << c;
  }
  // Guards against the loop skipping nearly everything: 5 of 37 remainders have no symbol, so
  // roughly 1730 of the 2000 bodies should be checked.
  EXPECT_GT(checked, 1500);
}

TEST(TrimSpace, LeavesInvalidBytesAndInnerSpace) {
  EXPECT_EQ(TrimSpace(" a b "), "a b");
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");
  // Looking back two bytes from the end finds the space, but it decodes as one byte long, not two,
  // so the stray byte stays.
  EXPECT_EQ(TrimSpace(" \x80"), "\x80");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
}

}  // namespace
}  // namespace serialcode
