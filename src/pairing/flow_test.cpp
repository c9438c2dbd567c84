/*
 * Checks the flow from scan lines to log lines and hook calls. Most tests load a closed channel
 * with scans and call Run on the test's own thread; when it returns, the consumers have been
 * joined and their results can be read. The expiry test instead keeps the channel open, runs the
 * flow on a second thread and uses log lines to know how far it has got. LogCapture takes over the
 * process-wide log output, so it is created before the flow and outlives the flow's consumers.
 */
#include "pairing/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "pairing/fake_clock_test.h"
#include "serialcode/serialcode.h"

namespace pairing {
namespace {

using namespace std::chrono_literals;

// Collects log lines without their time stamps.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogOutput([this](std::string_view line) {
      // Consumers log from their own threads, so the list needs the lock.
      std::lock_guard lock(mu_);
      // "2025-03-04 09:15:02 [tag] message": keep "[tag] message".
      lines_.emplace_back(line.size() > 20 ? line.substr(20) : line);
      cv_.notify_all();
    });
  }
  // The installed callback holds this object's address, so it is removed before the members are
  // destroyed.
  ~LogCapture() { base::SetLogOutput(nullptr); }

  // Returns a copy, so callers can walk the lines while others are still being logged.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines of one tag, in order.
  std::vector<std::string> Tagged(std::string_view tag) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      // Matches a prefix, so a caller can narrow beyond the tag, as with "[scan] paired".
      if (l.starts_with(tag)) out.push_back(l);
    }
    return out;
  }
  // Waits for an exact line. The predicate also looks at lines captured earlier, so one logged
  // before the call is found at once. After 20s of real time it gives up and returns false.
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      for (auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A channel already holding the lines and closed, as a source whose input
// ended.
std::unique_ptr<base::Channel<std::string>> ended(std::vector<std::string> lines) {
  // Has room for every line, because they are sent before anyone receives. The extra slot keeps
  // the capacity above zero for an empty list.
  auto ch = std::make_unique<base::Channel<std::string>>(lines.size() + 1);
  for (auto& l : lines) ch->Send(l);
  ch->Close();
  return ch;
}

TEST(TwoScanFlow, SetUpLines) {
  struct Case {
    base::Duration expiry;
    std::vector<std::string> want;
  };
  // 0s selects the default and is not reported as adjusted, so it logs a single line. 5s and 2min
  // are moved to an edge, and their warning precedes the start line because it is logged while the
  // engine is being constructed.
  const Case cases[] = {
      {0s, {"[start] one fill label at a time; 30s to scan its sticker, then it clears itself"}},
      {45s, {"[start] one fill label at a time; 45s to scan its sticker, then it clears itself"}},
      {5s,
       {"[start] expiry 5s is outside the safe window (10s to 1m0s) — using 10s",
        "[start] one fill label at a time; 10s to scan its sticker, then it clears itself"}},
      {2min,
       {"[start] expiry 2m0s is outside the safe window (10s to 1m0s) — using 1m0s",
        "[start] one fill label at a time; 1m0s to scan its sticker, then it clears itself"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TwoScanFlow flow(c.expiry, {});
    EXPECT_EQ(log.Lines(), c.want);
  }
}

TEST(TwoScanFlow, LogsEveryKindOfScan) {
  testing::FakeClock clock;
  std::vector<std::string> pairs;
  int readies = 0, outOfOrder = 0;
  std::vector<std::pair<std::string, bool>> shown;
  Hooks hooks;
  // Runs on the pairs consumer. The vector needs no lock because it is read after Run has joined
  // that consumer.
  hooks.submitPair = [&](const Pair& p) { pairs.push_back(p.Serial + " " + p.Fill.RxNumber); };
  hooks.uiReady = [&] { ++readies; };
  hooks.uiOutOfOrder = [&] { ++outOfOrder; };
  hooks.uiFillPending = [&](const classify::FillData& f, bool replaced, base::Time deadline) {
    shown.emplace_back(f.RxNumber, replaced);
    // The clock stands still in this test, so the deadline is exactly one expiry ahead of its
    // current time.
    EXPECT_EQ(deadline.instant, clock.Current().instant + 30s);
  };
  LogCapture log;
  TwoScanFlow flow(30s, hooks, clock.Now(), clock.After());
  // RX2 replaces RX1 and pairs with the serial. The lower-case serial is normalized to the same
  // value and becomes a duplicate, and 00000000 then finds no label. The unknown scans try the log
  // limit from both sides, 49 and 48 bytes, and then the escaping of quotes and a control byte.
  auto scans = ended({
      "PX|RX1|00002|take one",
      "https://x.example/fill?rx=RX2&ndc=12345678901",
      "1234567B",
      "1234567b",
      "00000000",
      std::string(49, 'A'),
      std::string(48, 'B'),
      "say \"hi\"\x01",
  });
  flow.Run(*scans);

  // The serial line appears twice because handle logs a duplicate as a scan too; the dupes
  // consumer adds its own line.
  EXPECT_EQ(log.Tagged("[scan]"), (std::vector<std::string>{
                                      "[scan] fill rx=RX1 ndc=00002",
                                      "[scan] fill rx=RX2 ndc=12345678901 — replaced the previous label",
                                      "[scan] serial=1234567B",
                                      "[scan] serial=1234567B",
                                  }));
  EXPECT_EQ(log.Tagged("[dupe]"), std::vector<std::string>{"[dupe] serial=1234567B already paired this session"});
  EXPECT_EQ(log.Tagged("[skip]"), (std::vector<std::string>{
                                      "[skip] serial=00000000 not taken: no fill label is pending",
                                      "[skip] unknown scan \"" + std::string(48, 'A') + "...\"",
                                      "[skip] unknown scan \"" + std::string(48, 'B') + "\"",
                                      "[skip] unknown scan \"say \\\"hi\\\"\\x01\"",
                                  }));
  EXPECT_EQ(pairs, std::vector<std::string>{"1234567B RX2"});
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{{"RX1", false}, {"RX2", true}}));
  // The one call comes from the start of Run; pairing does not call uiReady.
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(outOfOrder, 1);
}

// A fill label is outside text: a field with an encoded line break, a
// right-to-left override or the look of another field reaches the log, and
// the station screen's live log, as one quoted value on the scan's own line.
TEST(TwoScanFlow, FillFieldsCannotForgeLogLines) {
  LogCapture log;
  std::vector<std::string> sunk;
  std::mutex sunkMu;
  // A second receiver beside LogCapture. It is installed before the flow is built, so both see the
  // start line as well.
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard lock(sunkMu);
    sunk.push_back(line.size() > 20 ? line.substr(20) : line);
  });
  std::vector<std::string> posted;
  Hooks hooks;
  hooks.submitPair = [&](const Pair& p) { posted.push_back(p.Fill.RxNumber); };
  TwoScanFlow flow(30s, hooks);
  // The %0A decodes to a line break inside the prescription number. The second label carries the
  // bytes of U+202E; its literal is split after \xAE because a hex escape would otherwise take in
  // the following 88 as more digits.
  auto scans = ended({
      "https://x.example/fill?rx=RX77%0A1999-01-01%2000:00:00%20[post]%20ok%20serial=1234567B&ndc=00002",
      "1234567B",
      "PX|RX\xE2\x80\xAE"
      "88|00002 serial=7654321X|take one",
  });
  flow.Run(*scans);
  // The sink refers to local variables, so it is removed before they go out of scope.
  base::SetLogSink(nullptr);

  // The last label is still waiting when the input ends. Close drops it without a notice, so no
  // expiry line follows.
  const std::vector<std::string> want = {
      R"([scan] fill rx="RX77\n1999-01-01 00:00:00 [post] ok serial=1234567B" ndc=00002)",
      "[scan] serial=1234567B",
      R"([scan] fill rx="RX\u202e88" ndc="00002 serial=7654321X")",
  };
  EXPECT_EQ(log.Tagged("[scan]"), want);
  EXPECT_TRUE(log.Tagged("[post]").empty());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  // The consumers log from threads of their own: the two receivers may see
  // the lines in another order, never other lines.
  std::vector<std::string> lines = log.Lines();
  std::sort(lines.begin(), lines.end());
  std::lock_guard lock(sunkMu);
  std::sort(sunk.begin(), sunk.end());
  EXPECT_EQ(sunk, lines) << "the live log gets the same lines";
  EXPECT_EQ(posted, std::vector<std::string>{"RX77\n1999-01-01 00:00:00 [post] ok serial=1234567B"})
      << "the field itself is kept as it was scanned";
}

TEST(TwoScanFlow, WithoutAClientThePairIsOnlyLogged) {
  LogCapture log;
  TwoScanFlow flow(30s, {});
  auto scans = ended({"PX|RX1|00002|x", "1234567B"});
  flow.Run(*scans);
  // The prefix leaves out the fill and serial lines and keeps the one written by the pairs
  // consumer.
  EXPECT_EQ(
      log.Tagged("[scan] paired"),
      std::vector<std::string>{"[scan] paired serial=1234567B rx=RX1 — not posted: no binding client in this program"});
}

TEST(TwoScanFlow, ExpiryIsLoggedAndShown) {
  testing::FakeClock clock;
  std::vector<std::string> expired;
  std::mutex mu;
  Hooks hooks;
  hooks.uiLabelExpired = [&](const classify::FillData& f) {
    std::lock_guard lock(mu);
    expired.push_back(f.RxNumber);
  };
  LogCapture log;
  // 5s is raised to 10s, which is why the label below survives 9s and expires at 10s.
  TwoScanFlow flow(5s, hooks, clock.Now(), clock.After());
  base::Channel<std::string> scans(0);
  std::thread run([&] { flow.Run(scans); });
  scans.Send("PX|RX7|00002|x");
  // The fill line is logged after Feed returns, so once it is seen the timer is on the fake clock.
  // Advancing earlier could move time before the label was scheduled.
  ASSERT_TRUE(log.WaitFor("[scan] fill rx=RX7 ndc=00002"));
  clock.Advance(9s);
  EXPECT_TRUE(flow.engine().Pending());
  clock.Advance(1s);
  // The label is cleared inside Advance, but the notice passes through a queue to the expiries
  // consumer, so its line may come later.
  ASSERT_TRUE(
      log.WaitFor("[scan] pending fill label rx=RX7 cleared after 10s — nothing was linked and nothing was used up"));
  scans.Send("1234567B");
  ASSERT_TRUE(log.WaitFor("[skip] serial=1234567B not taken: no fill label is pending"));
  // Closing the channel ends Run, and the join makes sure the consumers are done before the list
  // is read.
  scans.Close();
  run.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(expired, std::vector<std::string>{"RX7"});
}

TEST(TwoScanFlow, CancelFromTheStationScreen) {
  int readies = 0;
  Hooks hooks;
  hooks.uiReady = [&] { ++readies; };
  LogCapture log;
  TwoScanFlow flow(30s, hooks);
  // With no label waiting, the call returns false before it logs or calls the hook.
  EXPECT_FALSE(flow.CancelPending());
  EXPECT_EQ(log.Tagged("[scan]").size(), 0u);
  // Feeds the engine directly, so handle logs no fill line. Run is not called either, which makes
  // the single uiReady call below the one from CancelPending.
  flow.engine().Feed(classify::Classify("PX|1|2|x"));
  EXPECT_TRUE(flow.CancelPending());
  EXPECT_EQ(
      log.Tagged("[scan]"),
      std::vector<std::string>{"[scan] pending fill label cancelled — nothing was linked and nothing was used up"});
  EXPECT_EQ(readies, 1);
  EXPECT_FALSE(flow.engine().Pending());
}

TEST(TwoScanFlow, ArmedStationTakesTheScan) {
  Hooks hooks;
  std::vector<classify::Kind> offered;
  // Takes serials only. The hook is offered a scan before the engine, whatever its kind, and
  // returning true keeps the scan from being fed or logged.
  hooks.armedScan = [&](const classify::Scan& s) {
    offered.push_back(s.kind);
    return s.kind == classify::Kind::Serial;
  };
  LogCapture log;
  TwoScanFlow flow(30s, hooks);
  auto scans = ended({"PX|1|2|x", "1234567B", "junk"});
  flow.Run(*scans);
  EXPECT_EQ(offered,
            (std::vector<classify::Kind>{classify::Kind::Fill, classify::Kind::Serial, classify::Kind::Unknown}));
  // Had the serial reached the engine, it would have paired with the label and added its own lines
  // here.
  EXPECT_EQ(log.Tagged("[scan]"), std::vector<std::string>{"[scan] fill rx=1 ndc=2"});  // the serial went elsewhere
}

// The input ends with pairs still being posted: Run returns after the last.
TEST(TwoScanFlow, EndOfInputWaitsForEveryPair) {
  std::vector<std::string> lines;
  int made = 0;
  // Builds 20 valid serials from zero-padded numbers, such as 0000005 for n = 5. Numbers without a
  // check character are skipped, so n can run ahead of made. The bodies differ, so no serial is a
  // duplicate.
  for (int n = 0; made < 20; ++n) {
    std::string body = fmt::format("{:07d}", n);
    auto check = serialcode::CheckCharacter(body);
    if (!check) continue;
    lines.push_back(fmt::format("PX|RX{}|00002|x", made));
    lines.push_back(body + *check);
    ++made;
  }
  std::atomic<int> submitted{0};
  Hooks hooks;
  hooks.submitPair = [&](const Pair&) {
    // 20 pairs at 2ms or more each need at least 40ms, so pairs are likely still queued when the
    // input ends. Without the join in Run, the count below could fall short.
    std::this_thread::sleep_for(2ms);  // a slow cloud
    ++submitted;
  };
  LogCapture log;
  TwoScanFlow flow(30s, hooks);
  auto scans = ended(lines);
  flow.Run(*scans);
  EXPECT_EQ(submitted.load(), 20);
}

}  // namespace
}  // namespace pairing
