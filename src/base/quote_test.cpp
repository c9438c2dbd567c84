/*
 * Checks the exact escapes Quote writes and how ToValidUTF8 replaces bad bytes. Some literals are
 * split, as in "\xff" "a", because a hex escape would otherwise take the following letter as
 * another digit.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t\r", "\"line\\nnext\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff" "a", "\"\\xffa\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Quote, ToValidUTF8ReplacesBadBytes) {
  EXPECT_EQ(ToValidUTF8("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // Three marks, not one: the sequence is refused at its lead byte, then both continuation bytes
  // are refused on their own.
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ToValidUTF8("\xC3"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
