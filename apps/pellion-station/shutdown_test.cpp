// The shutdown watcher against real signals sent to this process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/context.h"
#include "shutdown.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

extern "C" void ignoreSignal(int) {}

// Between watchers, a terminate request reaches a handler that does nothing
// instead of ending the test.
class ShutdownWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGTERM, &sa, &old_), 0);
  }
  void TearDown() override { ::sigaction(SIGTERM, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST_F(ShutdownWatcherTest, FirstRequestCancelsTheRunOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::atomic<int> calls{0};
    {
      ShutdownWatcher watcher([&calls] { ++calls; });
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      ASSERT_TRUE(watcher.RunContext().WaitFor(30s));
      ASSERT_EQ(::kill(::getpid(), sig), 0);  // a second request changes nothing
    }
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST_F(ShutdownWatcherTest, EndingWithoutARequestCancelsTheRunQuietly) {
  bool called = false;
  std::optional<base::Context> run;
  {
    ShutdownWatcher watcher([&called] { called = true; });
    run = watcher.RunContext();
    EXPECT_FALSE(run->Done());
  }
  EXPECT_TRUE(run->Done());
  EXPECT_FALSE(called);
}

// Requests keep coming while watchers come and go: none may reach a channel
// that was already freed (the address sanitizer reports it if one does).
TEST_F(ShutdownWatcherTest, RequestsDuringTheEndReachNothingFreed) {
  std::atomic<bool> stop{false};
  std::thread sender([&stop] {
    while (!stop) {
      ::kill(::getpid(), SIGTERM);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    ShutdownWatcher watcher(nullptr);
    if (i % 2 == 0) watcher.RunContext().WaitFor(10ms);
  }
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace agent
