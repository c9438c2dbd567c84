/*
 * Runs the engine against scripted scans and checks three things: the result of each call, the
 * label left waiting, and what the three queues hold. Most tests use a fake clock whose timers
 * fire inside Advance, on the thread that calls it, so expiry happens at an exact point of the
 * script. One test uses real timers, and the last one calls the engine from several threads at
 * once while consumers drain its queues.
 */
#include "pairing/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pairing/fake_clock_test.h"

namespace pairing {
namespace {

using namespace std::chrono_literals;
using classify::FillData;
using classify::Kind;

// The two labels differ in every field, so comparing whole labels shows which of them was kept.
const FillData kA{"RX-A", "11111111111", "take one", "en"};
const FillData kB{"RX-B", "22222222222", "", ""};

TEST(Clamp, Table) {
  struct Case {
    base::Duration in, want;
    bool adjusted;
  };
  // Zero and negative inputs count as "not set" and give 30s without an adjustment. 1ns is already
  // positive, so it is raised to 10s and reported. The edges 10s and 60s pass unchanged, because
  // Clamp compares strictly; 9999ms falls one millisecond short.
  const Case cases[] = {
      {0s, 30s, false},  {-1s, 30s, false}, {1ns, 10s, true}, {5s, 10s, true},   {10s, 10s, false},
      {45s, 45s, false}, {60s, 60s, false}, {61s, 60s, true}, {2min, 60s, true}, {9999ms, 10s, true},
  };
  for (const auto& c : cases) {
    auto [d, adjusted] = Clamp(c.in);
    EXPECT_EQ(d, c.want) << c.in.count();
    EXPECT_EQ(adjusted, c.adjusted) << c.in.count();
  }
}

// One step of a script against the engine.
enum class Op { FillA, FillB, SerialS, SerialT, Expire, Cancel, Close, ForgetS, Unknown, FillWithoutData };

struct Step {
  Op op;
  int want;  // the FeedResult, or for Cancel 1/0; ignored for the rest
};

// One scripted run and the state expected after it. The lists are compared in the order the engine
// sent the entries, so a serial that pairs twice appears twice.
struct Script {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::string> pending_rx;                   // what waits at the end
  std::vector<std::pair<std::string, std::string>> pairs;  // serial, rx
  std::vector<std::string> dupes;
  std::vector<std::string> expired;  // rx
  // Makes the fake Stop leave the call scheduled, so the engine itself has to turn the late call
  // away.
  bool late_timer_stops = false;
};

// Kept as ints so that one Step field can hold either a FeedResult or the bool from Cancel.
constexpr int kIgnored = int(FeedResult::Ignored), kPending = int(FeedResult::Pending),
              kReplaced = int(FeedResult::Replaced), kPaired = int(FeedResult::Paired),
              kNoFill = int(FeedResult::NoFill), kDuplicate = int(FeedResult::Duplicate);

TEST(Engine, StateTable) {
  // The engine compares serials as plain strings and does not validate them.
  const std::string S = "1234567B", T = "00000000";
  const Script scripts[] = {
      {"idle, fill label: waiting", {{Op::FillA, kPending}}, "RX-A", {}, {}, {}},
      {"waiting, fill label: replaced", {{Op::FillA, kPending}, {Op::FillB, kReplaced}}, "RX-B", {}, {}, {}},
      {"A, B, then S pairs S with B; A's late timer does nothing",
       {{Op::FillA, kPending}, {Op::FillB, kReplaced}, {Op::SerialS, kPaired}, {Op::Expire, 0}},
       std::nullopt,
       {{S, "RX-B"}},
       {},
       {},
       true},
      {"label expires; a later serial is not taken",
       {{Op::FillA, kPending}, {Op::Expire, 0}, {Op::SerialS, kNoFill}},
       std::nullopt,
       {},
       {},
       {"RX-A"}},
      {"a repeated serial is a duplicate and the waiting label stays",
       {{Op::FillA, kPending}, {Op::SerialS, kPaired}, {Op::FillB, kPending}, {Op::SerialS, kDuplicate}},
       "RX-B",
       {{S, "RX-A"}},
       {S},
       {}},
      {"a repeated serial with no label waiting is a duplicate",
       {{Op::FillA, kPending}, {Op::SerialS, kPaired}, {Op::SerialS, kDuplicate}},
       std::nullopt,
       {{S, "RX-A"}},
       {S},
       {}},
      {"after Forget the serial pairs again",
       {{Op::FillA, kPending}, {Op::SerialS, kPaired}, {Op::ForgetS, 0}, {Op::FillB, kPending}, {Op::SerialS, kPaired}},
       std::nullopt,
       {{S, "RX-A"}, {S, "RX-B"}},
       {},
       {}},
      {"serial with nothing waiting changes nothing",
       {{Op::SerialS, kNoFill}, {Op::FillA, kPending}, {Op::SerialT, kPaired}},
       std::nullopt,
       {{T, "RX-A"}},
       {},
       {}},
      {"cancel with nothing waiting", {{Op::Cancel, 0}}, std::nullopt, {}, {}, {}},
      {"cancel drops the label without a notice",
       {{Op::FillA, kPending}, {Op::Cancel, 1}, {Op::Expire, 0}},
       std::nullopt,
       {},
       {},
       {}},
      {"a cancelled label's late timer does nothing",
       {{Op::FillA, kPending}, {Op::Cancel, 1}, {Op::Expire, 0}},
       std::nullopt,
       {},
       {},
       {},
       true},
      {"a paired label's late timer does nothing",
       {{Op::FillA, kPending}, {Op::SerialS, kPaired}, {Op::Expire, 0}},
       std::nullopt,
       {{S, "RX-A"}},
       {},
       {},
       true},
      {"closed engine ignores everything",
       {{Op::FillA, kPending},
        {Op::Close, 0},
        {Op::FillB, kIgnored},
        {Op::SerialS, kIgnored},
        {Op::Cancel, 0},
        {Op::Expire, 0}},
       std::nullopt,
       {},
       {},
       {}},
      {"unknown scans and fill kinds without data are ignored",
       {{Op::Unknown, kIgnored}, {Op::FillWithoutData, kIgnored}},
       std::nullopt,
       {},
       {},
       {}},
  };
  for (const auto& sc : scripts) {
    SCOPED_TRACE(sc.name);
    testing::FakeClock clock;
    clock.SetLateStops(sc.late_timer_stops);
    // A call left behind by a late stop holds a bare pointer to this engine, so the clock must not
    // be advanced once the engine is gone.
    Engine e(20s, clock.Now(), clock.After());
    for (const Step& step : sc.steps) {
      switch (step.op) {
        case Op::FillA:
          EXPECT_EQ(int(e.Feed(Kind::Fill, "", kA)), step.want);
          break;
        case Op::FillB:
          EXPECT_EQ(int(e.Feed(Kind::Fill, "", kB)), step.want);
          break;
        case Op::SerialS:
          EXPECT_EQ(int(e.Feed(Kind::Serial, S, std::nullopt)), step.want);
          break;
        case Op::SerialT:
          EXPECT_EQ(int(e.Feed(Kind::Serial, T, std::nullopt)), step.want);
          break;
        case Op::Unknown:
          EXPECT_EQ(int(e.Feed(Kind::Unknown, "", std::nullopt)), step.want);
          break;
        case Op::FillWithoutData:
          EXPECT_EQ(int(e.Feed(Kind::Fill, "", std::nullopt)), step.want);
          break;
        case Op::Expire:
          // Equal to the engine's expiry. The fake clock also fires a timer due exactly at the
          // target time, so a label fed just before this step expires in it.
          clock.Advance(20s);
          break;
        case Op::Cancel:
          EXPECT_EQ(int(e.Cancel()), step.want);
          break;
        case Op::Close:
          e.Close();
          break;
        case Op::ForgetS:
          e.Forget(S);
          break;
      }
    }
    // Read before Close, which would drop the waiting label.
    auto pending = e.Pending();
    EXPECT_EQ(pending ? std::optional(pending->Fill.RxNumber) : std::nullopt, sc.pending_rx);
    // The queues stay readable after Close. The fake timers ran on this thread, so nothing more
    // can arrive while they are drained.
    e.Close();
    std::vector<std::pair<std::string, std::string>> pairs;
    while (auto p = e.Pairs().TryReceive()) pairs.emplace_back(p->Serial, p->Fill.RxNumber);
    std::vector<std::string> dupes, expired;
    while (auto d = e.Dupes().TryReceive()) dupes.push_back(*d);
    while (auto x = e.Expiries().TryReceive()) expired.push_back(x->RxNumber);
    EXPECT_EQ(pairs, sc.pairs);
    EXPECT_EQ(dupes, sc.dupes);
    EXPECT_EQ(expired, sc.expired);
  }
}

// Follows one timeline, in seconds from the start: label A at 0, label B replaces it at 10, the
// serial pairs at 39, A waits again from 39 and expires at 69.
TEST(Engine, DeadlinesAndPairingTime) {
  testing::FakeClock clock;
  Engine e(0s, clock.Now(), clock.After());  // 0 means 30 seconds
  EXPECT_EQ(e.Expiry(), 30s);
  base::Time start = clock.Current();
  e.Feed(Kind::Fill, "", kA);
  ASSERT_TRUE(e.Pending());
  EXPECT_EQ(e.Pending()->Deadline.instant, start.instant + 30s);
  EXPECT_EQ(e.Pending()->Fill, kA);

  clock.Advance(10s);
  EXPECT_EQ(e.Feed(Kind::Fill, "", kB), FeedResult::Replaced);  // a new deadline from now
  EXPECT_EQ(e.Pending()->Deadline.instant, start.instant + 40s);

  // Reaches 39s, past A's first deadline at 30s and one second short of B's at 40s. B still
  // waiting shows that A's timer did not clear it.
  clock.Advance(29s);
  EXPECT_TRUE(e.Pending());  // not yet
  EXPECT_EQ(e.Feed(Kind::Serial, "1234567B", std::nullopt), FeedResult::Paired);
  auto pair = e.Pairs().TryReceive();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Fill, kB);
  EXPECT_EQ(pair->PairedAt.instant, start.instant + 39s);

  // A duplicate leaves the waiting label and its deadline as they were.
  e.Feed(Kind::Fill, "", kA);
  auto before = e.Pending()->Deadline;
  clock.Advance(5s);
  EXPECT_EQ(e.Feed(Kind::Serial, "1234567B", std::nullopt), FeedResult::Duplicate);
  EXPECT_EQ(e.Pending()->Deadline, before);
  // 39 + 5 + 25 = 69, exactly the deadline set when A was fed at 39s. The duplicate at 44s did not
  // extend it.
  clock.Advance(25s);
  EXPECT_FALSE(e.Pending());
  EXPECT_EQ(e.Expiries().TryReceive(), kA);
  // Replaced and paired labels had their timers stopped, and the last timer fired, so none is left
  // on the clock.
  EXPECT_EQ(clock.Scheduled(), 0u);
}

TEST(Engine, FullExpiryQueueDropsTheNoticeAndNeverWaits) {
  testing::FakeClock clock;
  Engine e(10s, clock.Now(), clock.After());
  // Nobody receives here, so 133 expiries meet a queue of 128 and the last five notices are
  // dropped. If expire waited for room, Advance would not return.
  for (std::size_t i = 0; i < kQueueCapacity + 5; ++i) {
    e.Feed(Kind::Fill, "", kA);
    clock.Advance(10s);
  }
  EXPECT_EQ(e.Expiries().Size(), kQueueCapacity);
}

TEST(Engine, CloseKeepsWhatTheQueuesHold) {
  testing::FakeClock clock;
  Engine e(10s, clock.Now(), clock.After());
  e.Feed(Kind::Fill, "", kA);
  e.Feed(Kind::Serial, "1234567B", std::nullopt);
  e.Feed(Kind::Fill, "", kB);
  e.Close();
  // A second Close returns early on closed_; the destructor relies on this too, since it calls
  // Close again.
  e.Close();
  EXPECT_TRUE(e.Pairs().Closed());
  EXPECT_TRUE(e.Dupes().Closed());
  EXPECT_TRUE(e.Expiries().Closed());
  EXPECT_TRUE(e.Pairs().Receive());
  // An empty result means closed and drained. On an open, empty queue this call would wait.
  EXPECT_FALSE(e.Pairs().Receive());
  EXPECT_FALSE(e.Pending());
  // Label B was still waiting, so Close had to stop its timer.
  EXPECT_EQ(clock.Scheduled(), 0u);
}

// Stops a real timer in three ways: by replacement, by Cancel and by destruction. The 10s expiry
// leaves them time to be stopped before they fire.
TEST(Engine, RealTimersAreStoppedWithTheEngine) {
  auto e = std::make_unique<Engine>(10s);
  e->Feed(Kind::Fill, "", kA);
  e->Feed(Kind::Fill, "", kB);
  EXPECT_TRUE(e->Cancel());
  e->Feed(Kind::Fill, "", kA);
  e.reset();  // a timer still armed: destroying the engine stops it
}

// Every entry point at once, from the tasks that use them in a run.
TEST(Engine, ConcurrentUse) {
  testing::FakeClock clock;
  Engine e(10s, clock.Now(), clock.After());
  std::atomic<bool> stop{false};
  // Atomic because the consumer threads count while this thread runs.
  std::atomic<int> pairs{0}, dupes{0}, expired{0};
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    while (e.Pairs().Receive()) ++pairs;
  });
  tasks.emplace_back([&] {
    while (e.Dupes().Receive()) ++dupes;
  });
  tasks.emplace_back([&] {
    while (e.Expiries().Receive()) ++expired;
  });
  tasks.emplace_back([&] {
    while (!stop) clock.Advance(3s);
  });
  // Forget lets "1234567B" pair many times, while "00000000" is not forgotten and so pairs at most
  // once; later scans of it are duplicates.
  tasks.emplace_back([&] {
    while (!stop) {
      e.Cancel();
      (void)e.Pending();
      e.Forget("1234567B");
    }
  });
  const std::string serials[] = {"1234567B", "00000000"};
  // Plain ints are enough: only this thread calls Feed.
  int paired = 0, duplicate = 0;
  for (int i = 0; i < 3000; ++i) {
    e.Feed(Kind::Fill, "", i % 2 ? kA : kB);
    FeedResult r = e.Feed(Kind::Serial, serials[i % 2], std::nullopt);
    paired += r == FeedResult::Paired;
    duplicate += r == FeedResult::Duplicate;
  }
  // The clock and cancel threads end first. Close then lets the consumers drain their queues and
  // finish; joining them before Close would wait forever. The indexes follow the order in which
  // the tasks were added.
  stop = true;
  tasks[3].join();
  tasks[4].join();
  e.Close();
  tasks[0].join();
  tasks[1].join();
  tasks[2].join();
  // Every Paired result sent one pair and every Duplicate one serial.
  EXPECT_EQ(pairs.load(), paired);
  // The expired count is not compared, because it depends on how the threads interleave.
  EXPECT_EQ(dupes.load(), duplicate);
}

}  // namespace
}  // namespace pairing
