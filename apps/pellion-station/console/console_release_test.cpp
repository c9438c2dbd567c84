// The console release and batch-void session, played by a test at the
// keyboard (a pipe read through the same stream the program reads standard
// input with) against the real mock cloud and a chip pre-encoded with a
// serial bound there.
#include "console/console_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "flow/flow_test_util.h"
#include "scanner/stream_posix.h"
#include "tests/modes_test_util.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Cloud;
using testing::LogLines;
using testing::SimChip;

constexpr std::string_view kSerial = "TEST000W";

// A keyboard the test types on.
class Keyboard {
 public:
  Keyboard() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto s = scanner::FdStream::Make(fds[0], true, "keyboard");
    EXPECT_TRUE(s.has_value());
    stream = *s;
    write_ = fds[1];
  }
  ~Keyboard() { End(); }
  void Type(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(write_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void End() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  std::shared_ptr<scanner::FdStream> stream;

 private:
  int write_ = -1;
};

struct Session {
  explicit Session(Cloud& c) : cloud(c) {
    // The vial: claimed at the mock, bound to a fill, and its chip encoded.
    auto claimed = cloud.provider->Claim(base::Context::Background());
    EXPECT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->serial, kSerial);
    auto bound = cloud.client->Submit("bench-2", kSerial, "RX1", "00002", "take one", "en", base::Now());
    EXPECT_EQ(bound.outcome, binding::Outcome::Posted);
    EXPECT_TRUE(sim.tag->WriteVerified(base::Context::Background(), kSerial));
    (void)sim.tag->Close();
  }

  // Types every answer (each a line), ends the input and runs the session.
  tally Play(const std::vector<std::string>& answers, bool batch = false, std::string reason = "",
             base::Duration chipTimeout = 3s) {
    Keyboard keys;
    for (const auto& a : answers) keys.Type(a + "\n");
    keys.End();
    operatorInput input(keys.stream, nullptr);
    releaseConfig cfg{input, *cloud.client, *sim.tag, "bench-2", chipTimeout, batch, std::move(reason), &out};
    return runReleaseMode(base::Context::Background(), cfg);
  }
  bool Said(const std::string& text) const { return out.str().find(text) != std::string::npos; }

  Cloud& cloud;
  SimChip sim;
  LogLines logs;
  std::ostringstream out;
};

struct PlayCase {
  std::string name;
  std::vector<std::string> answers;
  bool batch = false;
  std::string reason;
  tally want;
  std::vector<std::string> said;  // in the dialogue
  std::vector<std::string> mock;  // in the mock's log
};

TEST(ConsoleRelease, AnswersTheOperatorCanGive) {
  const std::string bound = "[bind] serial=TEST000W rx=RX1";
  const std::vector<PlayCase> cases = {
      {"release",
       {"", "r", "1", "q"},
       false,
       "",
       {.released = 1},
       {"   THIS CHIP IS BOUND TO\n     serial   TEST000W\n     rx       RX1\n     ndc      00002\n     sig      take "
        "one\n     filled   ",
        "  chip TEST000W is free. It keeps its serial and URL, so it can be bound again.\n"},
       {"[release] serial=TEST000W reason=dose_change station=bench-2"}},
      {"release in capitals with a preset reason",
       {"", "RELEASE", "exit"},
       false,
       "damaged_label",
       {.released = 1},
       {},
       {"[release] serial=TEST000W reason=damaged_label"}},
      {"release and re-bind",
       {"", "b", "returned_to_stock", "1234567B", "PX|RX9|00009|two at night", "Q"},
       false,
       "",
       {.released = 1, .rebound = 1},
       {"  that is not a fill QR. Scan the corrected label, or x to stop.\n  > "},
       {"[release] serial=TEST000W reason=returned_to_stock", "[bind] serial=TEST000W rx=RX9 ndc=00009"}},
      {"re-bind left free", {"", "b", "2", "x", "q"}, false, "", {.released = 1}, {}, {"reason=wrong_drug"}},
      {"void confirmed",
       {"", "v", "7", "y", "q"},
       false,
       "",
       {.voided = 1},
       {"  VOID retires serial TEST000W permanently. There is no undo.\n  reason: other (note it in the pharmacy log) "
        "(other)\n",
        "  serial TEST000W is retired. Put the chip in the HIPAA trash with the label.\n"},
       {"[void] serial=TEST000W reason=other"}},
      {"void needs y, not yes", {"", "void", "1", "yes", "q"}, false, "", {.skipped = 1}, {}, {}},
      {"reason prompt refuses 0 and 8",
       {"", "r", "0", "8", "9x", "x", "  quit  "},
       false,
       "",
       {.skipped = 1},
       {"  not a choice: \"0\"\n", "  not a choice: \"8\"\n", "  not a choice: \"9x\"\n"},
       {}},
      {"x at the action prompt skips", {"", "x", "q"}, false, "", {.skipped = 1}, {}, {}},
      {"unknown action is asked again",
       {"", std::string(50, 'k'), "s"},
       false,
       "",
       {.skipped = 1},
       {"  not a choice: \"" + std::string(48, 'k') + "...\"\n"},
       {}},
      {"quit at the action prompt", {"", "q"}, false, "", {}, {"   SUMMARY\n     released   0\n"}, {}},
      {"batch with a preset reason",
       {"", "y", "q"},
       true,
       "returned_to_stock",
       {.voided = 1},
       {"  every vial in this batch is voided as: returned to stock (unclaimed) (returned_to_stock)\n"},
       {"[void] serial=TEST000W reason=returned_to_stock"}},
      {"batch reason chosen, vial skipped",
       {"6", "", "n"},
       true,
       "",
       {.skipped = 1},
       {"  this reason is applied to every vial in the batch.\n", "(damaged_label)\n"},
       {}},
      {"batch cancelled at the reason prompt", {"x"}, true, "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Session s(cloud);
    tally got = s.Play(c.answers, c.batch, c.reason);
    EXPECT_EQ(got, c.want) << s.out.str();
    for (const auto& text : c.said) EXPECT_TRUE(s.Said(text)) << text << "\n---\n" << s.out.str();
    for (const auto& text : c.mock) EXPECT_EQ(cloud.MockSaid(text), 1) << text << "\n" << cloud.mock->Log();
    EXPECT_EQ(s.Said("QUEUED"), false);
    if (c.name == "batch cancelled at the reason prompt") {
      EXPECT_FALSE(s.Said("SUMMARY"));
      EXPECT_EQ(s.logs.With("[stop] batch void cancelled at the reason prompt").size(), 1u);
    } else {
      EXPECT_TRUE(s.Said("   SUMMARY\n"));
      EXPECT_EQ(s.logs
                    .With(fmt::format("[stop] released={} re-bound={} voided={} refused={} skipped={} queued={}",
                                      c.want.released, c.want.rebound, c.want.voided, c.want.refused, c.want.skipped,
                                      c.want.queued))
                    .size(),
                1u);
    }
    if (c.want.skipped > 0) {
      EXPECT_EQ(s.logs.With("[skip] serial=TEST000W left bound").size(), 1u);
    }
  }
}

TEST(ConsoleRelease, OfflineReleaseIsQueuedAndTheRebindStillHappens) {
  Cloud cloud;
  Session s(cloud);
  cloud.mock->Stop();
  tally got = s.Play({"", "b", "1", "PX|RX5|00005|one", "q"});
  EXPECT_EQ(got, (tally{.rebound = 1, .queued = 1})) << s.out.str();
  EXPECT_TRUE(s.Said("   CHIP TEST000W - BINDING UNKNOWN (endpoint unreachable)\n"));
  EXPECT_TRUE(s.Said("  #  QUEUED - THE RELEASE IS NOT CONFIRMED YET\n"));
  EXPECT_TRUE(s.Said("when the station is back online (1 waiting)."));
  EXPECT_TRUE(s.Said("     QUEUED     1  not confirmed by the server yet\n"));
  EXPECT_EQ(s.logs.With("[lookup] OFFLINE serial=TEST000W: ").size(), 1u);
  EXPECT_EQ(s.logs.With("[rebind] serial=TEST000W rx=RX5 ndc=00005 (1 re-bound)").size(), 1u);
  // Both wait in the queue, the release first.
  std::string q = cloud.QueueText();
  auto del = q.find("\"delete\"");
  auto bind = q.find("RX5");
  ASSERT_NE(del, std::string::npos) << q;
  ASSERT_NE(bind, std::string::npos) << q;
  EXPECT_LT(del, bind);
}

TEST(ConsoleRelease, ChipsThatAreRefused) {
  {
    SCOPED_TRACE("two chips");
    Cloud cloud;
    Session s(cloud);
    s.sim.chip->Update([](nfc::MemoryTransport& t) { t.Targets = 2; });
    EXPECT_EQ(s.Play({"", "q"}), (tally{.refused = 1}));
    EXPECT_TRUE(s.Said("  #  STOP - MORE THAN ONE NFC CHIP ON THE READER\n"));
    EXPECT_TRUE(s.Said("  #  Nothing was written, bound, released or voided.\n  #\n  #  ("));
    auto refused = s.logs.With("[chip] REFUSED: ");
    ASSERT_EQ(refused.size(), 1u);
    // The refusal names the held chip and the other one.
    EXPECT_NE(refused[0].find("04A2241A2B6080"), std::string::npos) << refused[0];
    EXPECT_NE(s.out.str().find("05A2241A2B6080"), std::string::npos) << s.out.str();
  }
  {
    SCOPED_TRACE("no vial");
    Cloud cloud;
    Session s(cloud);
    s.sim.chip->Update([](nfc::MemoryTransport& t) { t.NoCard = true; });
    EXPECT_EQ(s.Play({"", "q"}, false, "", 200ms), (tally{.refused = 1}));
    EXPECT_TRUE(s.Said("  #  NO CHIP READ\n  #  no chip on the reader\n  #  Nothing was changed.\n"));
  }
  {
    SCOPED_TRACE("not in the registry, then already free");
    Cloud cloud;
    Session s(cloud);
    ASSERT_TRUE(s.sim.tag->WriteVerified(base::Context::Background(), "1234567B"));
    (void)s.sim.tag->Close();
    EXPECT_EQ(s.Play({"", "q"}), (tally{.refused = 1}));
    EXPECT_TRUE(s.Said("  #  THIS CHIP IS NOT PELLION STOCK\n  #  Serial 1234567B is not in the registry"));
  }
  {
    SCOPED_TRACE("blank chip");
    Cloud cloud;
    Session s(cloud);
    s.sim.chip->SetPage(4, {0, 0, 0, 0});
    s.sim.chip->SetPage(5, {0, 0, 0, 0});
    EXPECT_EQ(s.Play({"x", "q"}), (tally{.refused = 1}));
    EXPECT_TRUE(s.Said("  #  CHIP COULD NOT BE READ\n"));
  }
}

// What the reader holds when the corrected fill label is scanned: another
// chip is refused, a lifted vial is bound all the same.
TEST(ConsoleRelease, RebindReadsTheChipAgain) {
  struct swapCase {
    std::string name;
    std::function<void(nfc::MemoryTransport&)> change;
    tally want;
    std::string said;
  };
  SimChip other;
  ASSERT_TRUE(other.tag->WriteVerified(base::Context::Background(), "1234567B"));
  const std::vector<swapCase> cases = {
      {"another chip",
       [&](nfc::MemoryTransport& t) {
         for (int p = 4; p < 40; ++p) t.SetPage(p, other.chip->ReadPage(p));
       },
       {.released = 1},
       "  #  A DIFFERENT CHIP IS ON THE READER\n  #  Expected TEST000W, found 1234567B.\n"},
      {"vial lifted",
       [](nfc::MemoryTransport& t) { t.Update([](nfc::MemoryTransport& m) { m.NoCard = true; }); },
       {.released = 1, .rebound = 1},
       "  (vial lifted - re-binding TEST000W, the chip you just released)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Session s(cloud);
    Keyboard keys;
    testing::fedSource scans;
    operatorInput input(keys.stream, &scans);
    releaseConfig cfg{input, *cloud.client, *s.sim.tag, "bench-2", 3s, false, "", &s.out};
    tally got;
    std::thread session([&] { got = runReleaseMode(base::Context::Background(), cfg); });
    keys.Type("\nb\n1\n");
    ASSERT_TRUE(s.logs.Await("[release] ok serial=TEST000W"));
    c.change(*s.sim.chip);
    scans.Feed("PX|RX7|00007|with food");
    ASSERT_TRUE(s.logs.Await("[rebind] "));
    keys.Type("q\n");
    session.join();
    EXPECT_EQ(got, c.want) << s.out.str();
    EXPECT_TRUE(s.Said(c.said)) << s.out.str();
    EXPECT_EQ(cloud.MockSaid("[bind] serial=TEST000W rx=RX7"), c.want.rebound);
  }
}

TEST(ConsoleRelease, QuitWordsAndFilledAt) {
  for (std::string q : {"q", "Q", "quit", "  quit  ", "exit", "EXIT"}) EXPECT_TRUE(isQuit(q)) << q;
  for (std::string q : {"x", "", "qq", "quit!"}) EXPECT_FALSE(isQuit(q)) << q;
  EXPECT_EQ(filledAt(base::Time{}), "-");
  auto t = base::ParseRFC3339("2025-03-04T09:15:02Z");
  ASSERT_TRUE(t);
  std::string shown = filledAt(*t);
  EXPECT_EQ(shown, base::FormatLogStamp(base::InLocal(t->instant)).substr(0, 16));
  EXPECT_EQ(shown.size(), 16u);
}

TEST(ConsoleRelease, InputEndsWhenBothReadersStop) {
  Keyboard keys;
  testing::fedSource scans;
  operatorInput input(keys.stream, &scans);
  keys.Type("  typed  \n");
  scans.Feed("  scanned  ");
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) got.push_back(input.Next(base::Context::Background()).value_or("<none>"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"  scanned  ", "typed"}));
  keys.End();
  scans.Close();
  EXPECT_FALSE(input.Next(base::Context::Background()));

  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  Keyboard more;
  operatorInput waiting(more.stream, nullptr);
  EXPECT_FALSE(waiting.Next(done));
}

}  // namespace
}  // namespace agent
