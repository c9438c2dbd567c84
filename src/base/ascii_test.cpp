#include "base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ASCII, OnlyASCIILettersChangeCase) {
  EXPECT_EQ(ToLowerASCII("HTTPS://Zoë-ÀB"), "https://zoë-Àb");  // bytes above 0x7F stay as they are
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(EqualFoldASCII("À", "à"));
}

}  // namespace
}  // namespace base
