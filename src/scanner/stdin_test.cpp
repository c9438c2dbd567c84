/*
 * Checks the standard-input source on a real pipe put in place of the process's input, which must
 * be done before the source is made.
 */
#include <gtest/gtest.h>

#include "scanner/stdin_redirect_test.h"
#include "scanner/stdin_source.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;

TEST(StdinSource, ReadsTheProcessInputUntilItsEnd) {
  testing::StdinPipe pipe;
  auto src = NewStdinSource();
  pipe.Write("PX|1|2|take one\r\n1234567B\n");
  EXPECT_EQ(src->Scans().ReceiveFor(20s), "PX|1|2|take one");
  EXPECT_EQ(src->Scans().ReceiveFor(20s), "1234567B");
  // Without an LF this line stays incomplete until the write end is closed.
  pipe.Write("tail");
  pipe.CloseWriteEnd();
  EXPECT_EQ(src->Scans().ReceiveFor(20s), "tail");
  EXPECT_EQ(src->Scans().ReceiveFor(20s), std::nullopt);
}

TEST(StdinSource, CloseEndsAReadThatWaitsForInput) {
  testing::StdinPipe pipe;
  auto src = NewStdinSource();
  pipe.Write("one\n");
  EXPECT_EQ(src->Scans().ReceiveFor(20s), "one");
  EXPECT_TRUE(src->Close());  // the reading task now waits on an open, empty pipe
  EXPECT_EQ(src->Scans().ReceiveFor(20s), std::nullopt);
  // An empty result could also mean that 20 s went by, so the closing is checked by itself.
  EXPECT_TRUE(src->Scans().Closed());
}

}  // namespace
}  // namespace scanner
