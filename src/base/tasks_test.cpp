#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A gate a test opens by hand; tasks that wait on it ignore cancellation.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A count that a wait sees reach zero. (std::latch waits on an atomic, which
// the Windows build's library does not always wake under wine.)
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void CountDown() {
    std::lock_guard lock(mu_);
    if (--left_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// Every kind of wait a task sits in is ended by the group's stop, whether
// the group is stopped by hand or its parent context ends.
TEST(TaskGroup, StopReachesEveryKindOfBlockedWait) {
  struct WaitCase {
    std::string name;
    std::function<void(TaskGroup&)> wait;  // returns once the wait ended
  };
  Channel<int> never(0);
  std::vector<WaitCase> waits = {
      {"context wait", [](TaskGroup& g) { g.Ctx().Wait(); }},
      {"channel receive", [&never](TaskGroup& g) { EXPECT_FALSE(never.Receive(g.Ctx()).has_value()); }},
  };
#ifndef _WIN32
  // The Windows build's library (MinGW's, under wine) does not always wake
  // this wait when the stop comes from the parent context's end; the
  // program's own waits all go through the context.
  waits.push_back({"stop token on a condition variable", [](TaskGroup& g) {
                     std::mutex mu;
                     std::condition_variable_any cv;
                     std::unique_lock lock(mu);
                     EXPECT_TRUE(cv.wait(lock, g.Token(), [] { return false; }) == false);
                   }});
#endif
  for (bool byParent : {false, true}) {
    for (const auto& w : waits) {
      SCOPED_TRACE(w.name + (byParent ? ", parent ended" : ", stopped"));
      Context parent = Context::WithCancel(Context::Background());
      TaskGroup group(parent);
      Countdown started(1);
      std::promise<void> ended;
      ASSERT_TRUE(group.Go([&](const Context&) {
        started.CountDown();
        w.wait(group);
        ended.set_value();
      }));
      started.Wait();
      if (byParent) {
        parent.Cancel();
      } else {
        group.Stop();
      }
      ended.get_future().wait();
      group.Join();
      EXPECT_TRUE(group.Ctx().Done());
      EXPECT_TRUE(group.Token().stop_requested());
      EXPECT_EQ(group.Size(), 0u);
    }
  }
}

// A task started within a context of its own ends with that context or with
// the group, whichever ends first; the context ending leaves the group and
// its other tasks running.
TEST(TaskGroup, ATaskWithinAContextEndsWithEither) {
  for (bool byGroup : {false, true}) {
    SCOPED_TRACE(byGroup ? "the group stopped" : "the context ended");
    TaskGroup group;
    Context run = Context::WithCancel(Context::Background());
    std::promise<void> ended;
    ASSERT_TRUE(group.Go(run, [&](const Context& ctx) {
      ctx.Wait();
      ended.set_value();
    }));
    if (byGroup) {
      group.Stop();
    } else {
      run.Cancel();
    }
    ended.get_future().wait();
    EXPECT_EQ(group.Ctx().Done(), byGroup);
    EXPECT_EQ(run.Done(), !byGroup);
    group.Join();
  }
}

TEST(TaskGroup, NoTaskOutlivesTheGroup) {
  std::atomic<int> running{0};
  Gate slow;
  std::jthread opener;  // outlives the group
  {
    TaskGroup group;
    Countdown counted(6);
    auto task = [&](const Context& ctx) {
      ++running;
      counted.CountDown();
      ctx.Wait();
      --running;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.Go(task));
    // One started by a task of the group, and one that ends only some time
    // after the stop.
    ASSERT_TRUE(group.Go([&](const Context&) { EXPECT_TRUE(group.Go(task)); }));
    ASSERT_TRUE(group.Go([&](const Context& ctx) {
      ++running;
      counted.CountDown();
      ctx.Wait();
      slow.Wait();
      --running;
    }));
    counted.Wait();
    opener = std::jthread([ctx = group.Ctx(), &slow] {
      ctx.Wait();
      slow.Open();
    });
  }
  EXPECT_EQ(running.load(), 0);
}

TEST(TaskGroup, JoinsTheNewestFirst) {
  TaskGroup group;
  Gate older, newer;
  ASSERT_TRUE(group.Go([&](const Context&) { older.Wait(); }));
  ASSERT_TRUE(group.Go([&](const Context&) { newer.Wait(); }));
  std::jthread joiner([&] { group.Join(); });
  // Only the newer task may end. Joined newest first, both leave the group's
  // list while the older one still runs; joined oldest first, the join would
  // sit on the older task with the newer one still listed.
  newer.Open();
  bool bothTaken = false;
  for (int i = 0; i < 10000 && !bothTaken; ++i) {
    bothTaken = group.Size() == 0;
    if (!bothTaken) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(bothTaken);
  older.Open();
}

TEST(TaskGroup, StartsNothingOnceStoppedAndJoinsWhatHasReturned) {
  TaskGroup group;
  // Each start joins the tasks that have returned by then, so the list does
  // not grow with every task that ever ran (a task that has just given its
  // answer may not have returned yet, so a few may still be listed).
  std::size_t listed = 0;
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(group.Go([&ran](const Context&) { ran.set_value(); }));
    ran.get_future().wait();
    listed = group.Size();
  }
  EXPECT_LT(listed, 20u);
  std::atomic<bool> last{false};
  ASSERT_TRUE(group.Go([&](const Context& ctx) {
    ctx.Wait();
    last = true;
  }));
  group.Stop();
  EXPECT_FALSE(group.Go([](const Context&) { ADD_FAILURE() << "a task started after the stop"; }));
  group.Join();
  EXPECT_TRUE(last.load());
  EXPECT_EQ(group.Size(), 0u);
}

}  // namespace
}  // namespace base
