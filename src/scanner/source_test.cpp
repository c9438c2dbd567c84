/*
 * Runs the port source and the reader source against in-memory ports, with no device or real
 * input. A test queues a FakePort in ScriptedOpener, the source opens it on its next attempt, and
 * the test then feeds bytes, fails the port or hangs it up. Lines come back through Scans() and
 * connection changes through StateLog, both waited for with a limit of 20 s. The opener and the
 * log must outlive the source, which holds callbacks into them, so each test declares them first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "scanner/fake_port_test.h"
#include "scanner/lines.h"
#include "scanner/port_source.h"
#include "scanner/stdin_source.h"

namespace scanner {
namespace {

using testing::FakePort;
using namespace std::chrono_literals;

// Records the states a source reports and lets the test wait for them.
class StateLog {
 public:
  StateFunc Func() {
    return [this](PortState s, const std::optional<base::Error>& err) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      // A report without an error stores an empty text, which keeps errors_ and states_ in step:
      // Error(i) belongs to States()[i].
      errors_.push_back(err ? err->message() : "");
      if (err && err->Is(ErrLineTooLong)) too_long_ = true;
      cv_.notify_all();
    };
  }
  // Waits until n states were reported; false after a generous while.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return states_.size() >= n; });
  }
  std::vector<PortState> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Throws if report i has not come yet, so wait for i + 1 reports first.
  std::string Error(std::size_t i) {
    std::lock_guard lock(mu_);
    return errors_.at(i);
  }
  bool TooLong() {
    std::lock_guard lock(mu_);
    return too_long_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PortState> states_;
  std::vector<std::string> errors_;
  bool too_long_ = false;
};

// Opens whatever port the test queued last; fails while none is queued.
class ScriptedOpener {
 public:
  // The attempt is counted before the queue is looked at, so failed attempts count too. A port
  // leaves the queue when it is handed out and is therefore opened once; the test keeps its own
  // pointer to feed it.
  Opener Func() {
    return [this](const std::string&) -> base::Expected<std::shared_ptr<Port>> {
      std::lock_guard lock(mu_);
      ++attempts_;
      cv_.notify_all();
      if (next_.empty()) return base::Failf("no scanner");
      auto p = next_.front();
      next_.pop_front();
      return std::shared_ptr<Port>(p);
    };
  }
  // Does not wake the source, which finds the port at its next attempt; hence the short default
  // retry in newSource.
  void Queue(std::shared_ptr<FakePort> p) {
    std::lock_guard lock(mu_);
    next_.push_back(std::move(p));
  }
  bool WaitAttempts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return attempts_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FakePort>> next_;
  int attempts_ = 0;
};

std::unique_ptr<PortSource> newSource(ScriptedOpener& opener, StateLog& log, base::Duration retry = 1ms) {
  Config cfg;
  // The name plays no part in the result, since the scripted opener ignores it.
  cfg.Port = "COM9";
  cfg.RetryInterval = retry;
  cfg.Open = opener.Func();
  cfg.OnState = log.Func();
  return NewPortSource(std::move(cfg));
}

std::optional<std::string> receive(Source& s) { return s.Scans().ReceiveFor(20s); }

TEST(PortSource, ReportsEachChangeOnceAndReconnects) {
  ScriptedOpener opener;
  StateLog log;
  auto src = newSource(opener, log);
  ASSERT_TRUE(opener.WaitAttempts(5));  // five failed attempts, one report
  auto first = std::make_shared<FakePort>();
  opener.Queue(first);
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Error(0), "no scanner");

  // Four line ends but two scans: the blanks around the first code are trimmed and the empty line
  // between the two codes is dropped.
  first->Feed("  1234567B \r\n\r\nPX|1|2|x\r");
  EXPECT_EQ(receive(*src), "1234567B");
  EXPECT_EQ(receive(*src), "PX|1|2|x");

  first->Fail("cable pulled");  // unplugged: waiting, then retrying
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Error(2), "cable pulled");
  // Checked right after the third report, so the source must have closed the failed port before it
  // reported Waiting.
  EXPECT_TRUE(first->Closed());
  auto second = std::make_shared<FakePort>();
  opener.Queue(second);
  ASSERT_TRUE(log.WaitFor(4));
  second->Feed("AB\r");
  EXPECT_EQ(receive(*src), "AB");

  second->Hangup();  // a clean end of stream is an unplug too, without an error
  ASSERT_TRUE(log.WaitFor(5));
  EXPECT_EQ(log.Error(4), "");
  auto third = std::make_shared<FakePort>();
  opener.Queue(third);
  ASSERT_TRUE(log.WaitFor(6));

  EXPECT_TRUE(src->Close());
  EXPECT_TRUE(third->Closed());
  EXPECT_EQ(log.States(),
            (std::vector<PortState>{PortState::Waiting, PortState::Connected, PortState::Waiting, PortState::Connected,
                                    PortState::Waiting, PortState::Connected, PortState::Closed}));
  EXPECT_EQ(receive(*src), std::nullopt);  // Scans() is closed
  EXPECT_TRUE(src->Close());               // a second Close returns at once
}

TEST(PortSource, CloseWhileWaitingReturnsAtOnceWithoutClosedReport) {
  ScriptedOpener opener;
  StateLog log;
  // The retry of an hour makes the source sit in its wait, which Close has to interrupt.
  auto src = newSource(opener, log, 1h);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(log.States(), std::vector<PortState>{PortState::Waiting});
  EXPECT_EQ(receive(*src), std::nullopt);
}

TEST(PortSource, CloseWhileHandingOverALine) {
  ScriptedOpener opener;
  StateLog log;
  auto port = std::make_shared<FakePort>();
  opener.Queue(port);
  auto src = newSource(opener, log);
  port->Feed("A\rB\rC\r");  // nobody receives: the reading task waits on the hand-over
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(src->Close());
  EXPECT_EQ(log.States(), (std::vector<PortState>{PortState::Connected, PortState::Closed}));
}

// A line of n letters and its carriage return. Built by appending: g++ 12
// at -O2 reports a false -Warray-bounds for a long temporary plus "\r".
std::string scanLine(std::size_t n, char letter) {
  std::string line(n, letter);
  line += '\r';
  return line;
}

TEST(PortSource, OverLongLineIsAReadErrorAndTheSourceReopens) {
  ScriptedOpener opener;
  StateLog log;
  auto first = std::make_shared<FakePort>();
  opener.Queue(first);
  auto src = newSource(opener, log);
  // The longest line that passes has kPortLineMax - 1 letters before its CR; one letter more, as
  // in the next line fed, is an error.
  first->Feed(scanLine(kPortLineMax - 1, 'A'));
  EXPECT_EQ(receive(*src), std::string(kPortLineMax - 1, 'A'));
  first->Feed(scanLine(kPortLineMax, 'B'));
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_TRUE(log.TooLong());
  auto second = std::make_shared<FakePort>();
  // Until this port is queued the reopening attempts fail without a further report, so the third
  // report is Connected.
  opener.Queue(second);
  ASSERT_TRUE(log.WaitFor(3));
  second->Feed("OK\r");
  EXPECT_EQ(receive(*src), "OK");
}

TEST(PortSource, SlowConsumerLosesNothing) {
  ScriptedOpener opener;
  StateLog log;
  auto port = std::make_shared<FakePort>();
  opener.Queue(port);
  auto src = newSource(opener, log);
  auto code = [](int i) { return fmt::format("L{}", i); };
  std::string all;
  // Even lines end in CR LF and odd ones in CR alone, so the text starts "L0\r\nL1\rL2\r\n". It is
  // fed in one go, far ahead of the receiver, and each line must still arrive once and in order.
  for (int i = 0; i < 500; ++i) all += fmt::format("{}{}", code(i), i % 2 ? "\r" : "\r\n");
  port->Feed(all);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(receive(*src), code(i));
}

TEST(ReaderSource, TrimsDropsEmptyAndEndsWithTheInput) {
  auto in = std::make_shared<FakePort>();
  auto src = NewReaderSource(in);
  // The second and third lines are empty once trimmed and are dropped, while "last" has no LF and
  // is delivered because the input ends.
  in->Feed("  a \r\n\r\n\t\nb\nlast");
  in->Hangup();
  EXPECT_EQ(receive(*src), "a");
  EXPECT_EQ(receive(*src), "b");
  EXPECT_EQ(receive(*src), "last");
  EXPECT_EQ(receive(*src), std::nullopt);
}

TEST(ReaderSource, OverLongLineEndsTheSource) {
  auto in = std::make_shared<FakePort>();
  auto src = NewReaderSource(in);
  // With kStdinLineMax at 1048576, the line of 1048575 letters passes and the one of 1048576 ends
  // the source. Unlike the port source it does not start again, so "after" never arrives.
  in->Feed("before\n" + std::string(kStdinLineMax - 1, 'x') + "\n" + std::string(kStdinLineMax, 'y') + "\nafter\n");
  EXPECT_EQ(receive(*src), "before");
  EXPECT_EQ(receive(*src), std::string(kStdinLineMax - 1, 'x'));
  EXPECT_EQ(receive(*src), std::nullopt);
}

TEST(ReaderSource, ReadErrorEndsTheSource) {
  auto in = std::make_shared<FakePort>();
  auto src = NewReaderSource(in);
  in->Feed("a\n");
  // The line completed before the failure is still delivered; the consumer learns of the error
  // only by Scans() closing.
  in->Fail("broken");
  EXPECT_EQ(receive(*src), "a");
  EXPECT_EQ(receive(*src), std::nullopt);
}

TEST(ReaderSource, CloseEndsAWaitingReadAndAWaitingHandOver) {
  auto idle = std::make_shared<FakePort>();
  auto a = NewReaderSource(idle);
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(idle->Closed());
  EXPECT_EQ(receive(*a), std::nullopt);

  auto busy = std::make_shared<FakePort>();
  auto b = NewReaderSource(busy);
  // Nobody receives, so the reading task can be stuck handing over a line when Close is called.
  busy->Feed("x\ny\n");
  EXPECT_TRUE(b->Close());
  EXPECT_TRUE(b->Close());
  // Receive has no time limit here, so the loop ends only if Scans() is really closed. How many
  // lines come first depends on timing and is not checked.
  while (b->Scans().Receive()) {
  }
}

}  // namespace
}  // namespace scanner
