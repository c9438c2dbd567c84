// The shutdown watcher against real signals sent to this process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "platform/shutdown.h"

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

// The tray's quit request stops the run like a signal, with its own line;
// one raised before the watch starts stops it at once.
TEST_F(ShutdownWatcherTest, QuitRequestCancelsTheRunWithItsOwnLine) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early);
    std::mutex mu;
    std::vector<std::string> lines;
    base::SetLogOutput([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    base::Context quit = base::Context::WithCancel(base::Context::Background());
    if (early) quit.Cancel();
    std::atomic<int> calls{0};
    {
      ShutdownWatcher watcher([&calls] { ++calls; }, quit);
      quit.Cancel();
      ASSERT_TRUE(watcher.RunContext().WaitFor(30s));
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // a later signal changes nothing
    }
    base::SetLogOutput(nullptr);
    EXPECT_EQ(calls.load(), 1);
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[stop] Quit chosen in the tray, shutting down"), std::string::npos) << lines[0];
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
