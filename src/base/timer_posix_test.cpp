#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// The timer thread is joined when the program exits: a callback running
// then ends before the program does (run in a program of its own).
TEST(Timer, TheProgramsExitWaitsForTheCallbackUnderWay) {
  FILE* out = ::popen(PELLION_TIMER_EXIT_PROBE_PATH, "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(text, "the callback ended before the exit\n");
}

}  // namespace
}  // namespace base
