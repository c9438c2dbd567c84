// The console release and batch-void session, played by a test at the
// keyboard (a pipe read through the same stream the program reads standard
// input with) against the real mock cloud and a chip pre-encoded with a
// serial bound there.
#include "console/console_release.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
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

// A keyboard the test types on: a pipe, or a terminal (the far side of a
// pseudo-terminal in its usual line mode, which hands over one line per read).
class Keyboard {
 public:
  enum class Kind { Pipe, Terminal };
  explicit Keyboard(Kind kind = Kind::Pipe) : kind_(kind) {
    int read = -1;
    if (kind == Kind::Pipe) {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read = fds[0];
      write_ = fds[1];
    } else {
      EXPECT_EQ(::openpty(&write_, &read, nullptr, nullptr, nullptr), 0);
      termios tio{};
      EXPECT_EQ(::tcgetattr(read, &tio), 0);
      tio.c_lflag |= ICANON;
      tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tio.c_cc[VEOF] = 4;
      EXPECT_EQ(::tcsetattr(read, TCSANOW, &tio), 0);
    }
    auto s = scanner::FdStream::Make(read, true, "keyboard");
    EXPECT_TRUE(s.has_value());
    stream = *s;
  }
  ~Keyboard() {
    End();
    close();
  }
  void Type(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(write_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends the input: a pipe is closed, a terminal gets its end-of-file
  // character, in order after what was typed before.
  void End() {
    if (kind_ == Kind::Terminal) {
      if (!ended_) Type("\x04");
      ended_ = true;
      return;
    }
    close();
  }
  std::shared_ptr<scanner::FdStream> stream;

 private:
  void close() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  Kind kind_;
  int write_ = -1;
  bool ended_ = false;
};

// The console the session writes its dialogue to, which the test can read
// while the session runs.
class Console : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Await(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kWait, [&] { return text_.find(text) != std::string::npos; });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

std::string lines(const std::vector<std::string>& typed) {
  std::string all;
  for (const auto& t : typed) all += t + "\n";
  return all;
}

bool awaitWaiting(operatorInput& input, std::size_t n) {
  for (auto until = std::chrono::steady_clock::now() + testing::kWait; input.Waiting() < n;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr std::string_view kVoidQuestion = "  type y to confirm, anything else to skip> ";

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

  // Types every answer (each a line) before the session starts, and the later
  // ones only once the void question is on the screen; then ends the input.
  tally Play(const std::vector<std::string>& answers, bool batch = false, std::string reason = "",
             base::Duration chipTimeout = 3s, const std::vector<std::string>& later = {},
             Keyboard::Kind kind = Keyboard::Kind::Pipe, binding::Client* client = nullptr) {
    Keyboard keys(kind);
    keys.Type(lines(answers));
    operatorInput input(keys.stream, nullptr);
    // Everything typed ahead has reached the session's input before the
    // session starts (a terminal hands it over a line at a time).
    EXPECT_TRUE(awaitWaiting(input, answers.size()));
    if (later.empty()) keys.End();
    releaseConfig cfg{quiet,
                      readers,
                      input,
                      client != nullptr ? *client : *cloud.client,
                      *sim.tag,
                      "bench-2",
                      chipTimeout,
                      batch,
                      reason.empty() ? std::nullopt : std::optional(*binding::ParseReason(reason)),
                      &out};
    tally got;
    std::thread session([&] { got = runReleaseMode(base::Context::Background(), cfg); });
    if (!later.empty()) {
      EXPECT_TRUE(console.Await(std::string(kVoidQuestion)));
      keys.Type(lines(later));
      keys.End();
    }
    session.join();
    return got;
  }
  std::string Text() const { return console.Text(); }
  bool Said(const std::string& text) const { return Text().find(text) != std::string::npos; }

  Cloud& cloud;
  Screen quiet;  // console release runs without a station screen here
  ReaderFlags readers;
  SimChip sim;
  LogLines logs;
  Console console;
  std::ostream out{&console};
};

struct PlayCase {
  std::string name;
  std::vector<std::string> answers;
  bool batch = false;
  std::string reason;
  tally want;
  std::vector<std::string> said;   // in the dialogue
  std::vector<std::string> mock;   // in the mock's log
  std::vector<std::string> later;  // typed once the void question is on the screen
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
       {"", "v", "7"},
       false,
       "",
       {.voided = 1},
       {"  VOID retires serial TEST000W permanently. There is no undo.\n  reason: other (note it in the pharmacy log) "
        "(other)\n",
        "  serial TEST000W is retired. Put the chip in the HIPAA trash with the label.\n"},
       {"[void] serial=TEST000W reason=other"},
       {"y", "q"}},
      {"void needs y, not yes", {"", "void", "1"}, false, "", {.skipped = 1}, {}, {}, {"yes", "q"}},
      // What was typed before the question was shown answers nothing: the
      // "y" typed ahead with the Enter that placed the vial, and the "q"
      // after it.
      {"y typed ahead of the void question", {"", "v", "7", "y", "q"}, false, "", {.skipped = 1}, {}, {}},
      {"y typed ahead, then y once asked",
       {"", "v", "2", "Y", "x"},
       false,
       "",
       {.voided = 1},
       {},
       {"[void] serial=TEST000W reason=wrong_drug"},
       {"Y"}},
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
       {""},
       true,
       "returned_to_stock",
       {.voided = 1},
       {"  every vial in this batch is voided as: returned to stock (unclaimed) (returned_to_stock)\n"},
       {"[void] serial=TEST000W reason=returned_to_stock"},
       {"y", "q"}},
      {"batch y typed ahead", {"", "y", "q"}, true, "returned_to_stock", {.skipped = 1}, {}, {}},
      {"batch reason chosen, vial skipped",
       {"6", ""},
       true,
       "",
       {.skipped = 1},
       {"  this reason is applied to every vial in the batch.\n", "(damaged_label)\n"},
       {},
       {"n"}},
      {"batch cancelled at the reason prompt", {"x"}, true, "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Session s(cloud);
    tally got = s.Play(c.answers, c.batch, c.reason, 3s, c.later);
    EXPECT_EQ(got, c.want) << s.Text();
    for (const auto& text : c.said) EXPECT_TRUE(s.Said(text)) << text << "\n---\n" << s.Text();
    for (const auto& text : c.mock) EXPECT_EQ(cloud.MockSaid(text), 1) << text << "\n" << cloud.mock->Log();
    EXPECT_EQ(cloud.MockSaid("[void] "), c.want.voided) << cloud.mock->Log();
    EXPECT_EQ(cloud.MockSaid("[release] "), c.want.released) << cloud.mock->Log();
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

// A terminal hands the reader one line per read; a "y" typed ahead still
// answers nothing, and one typed after the question confirms.
TEST(ConsoleRelease, VoidQuestionOnATerminal) {
  {
    SCOPED_TRACE("typed ahead");
    Cloud cloud;
    Session s(cloud);
    EXPECT_EQ(s.Play({"", "v", "7", "y", "q"}, false, "", 3s, {}, Keyboard::Kind::Terminal), (tally{.skipped = 1}))
        << s.Text();
    EXPECT_EQ(cloud.MockSaid("[void] "), 0);
    EXPECT_EQ(s.logs.With("[void] ignored 2 line(s) typed before the confirmation for serial=TEST000W").size(), 1u);
  }
  {
    SCOPED_TRACE("typed after the question");
    Cloud cloud;
    Session s(cloud);
    EXPECT_EQ(s.Play({"", "v", "7"}, false, "", 3s, {"y", "q"}, Keyboard::Kind::Terminal), (tally{.voided = 1}))
        << s.Text();
    EXPECT_EQ(cloud.MockSaid("[void] serial=TEST000W reason=other"), 1);
  }
}

// A release behind an earlier request for the same serial in the queue is
// not sent, and the console says why: the endpoint answers.
TEST(ConsoleRelease, ReleaseQueuedBehindAnEarlierRequest) {
  Cloud cloud;
  Session s(cloud);
  const std::string queue = (cloud.dir / "queue.jsonl").string();
  {
    // A release made while the endpoint could not be reached waits in the
    // queue.
    auto offline = binding::NewClient("http://127.0.0.1:1", "key", "0.10.1", queue);
    ASSERT_TRUE(offline.has_value());
    auto r = (*offline)->Release(kSerial, binding::Reason::DoseChange, "bench-2", base::Context::Background());
    ASSERT_EQ(r.outcome, binding::Outcome::Queued);
    ASSERT_TRUE(r.Saved());
  }
  auto station = binding::NewClient(cloud.URL(), "key", "0.10.1", queue);
  ASSERT_TRUE(station.has_value());
  EXPECT_EQ(s.Play({"", "r", "1", "q"}, false, "", 3s, {}, Keyboard::Kind::Pipe, station->get()), (tally{.queued = 1}))
      << s.Text();
  EXPECT_TRUE(
      s.Said("  #  QUEUED - THE RELEASE IS NOT CONFIRMED YET\n"
             "  #  Serial TEST000W waits behind an earlier request for it.\n"
             "  #  It is saved on this machine and will be sent automatically\n"
             "  #  once the earlier one has gone (2 waiting).\n"))
      << s.Text();
  EXPECT_FALSE(s.Said("unreachable")) << s.Text();
  EXPECT_EQ(
      s.logs.With("[queue] release serial=TEST000W reason=dose_change waits behind an earlier request for it: ").size(),
      1u);
  EXPECT_TRUE(s.logs.With("[queue] offline").empty());
  EXPECT_EQ(cloud.MockSaid("[release] "), 0);
}

// Offline, with a queue file that cannot be written: the release or void was
// neither sent nor saved, so it failed and is counted nowhere.
TEST(ConsoleRelease, NeitherSentNorSavedIsAFailure) {
  struct FailCase {
    std::string name;
    std::vector<std::string> answers;
    std::vector<std::string> later;
    std::string banner;
  };
  const std::vector<FailCase> cases = {
      {"release", {"", "r", "1", "q"}, {}, "  #  RELEASE FAILED - NOTHING WAS CHANGED\n"},
      {"void", {"", "v", "1"}, {"y", "q"}, "  #  VOID FAILED - NOTHING WAS CHANGED\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Session s(cloud);
    cloud.mock->Stop();
    std::filesystem::create_directories(cloud.dir / "queue.jsonl");
    EXPECT_EQ(s.Play(c.answers, false, "", 3s, c.later), tally{}) << s.Text();
    EXPECT_TRUE(s.Said(c.banner)) << s.Text();
    EXPECT_FALSE(s.Said("QUEUED")) << s.Text();
  }
}

TEST(ConsoleRelease, OfflineReleaseIsQueuedAndTheRebindStillHappens) {
  Cloud cloud;
  Session s(cloud);
  cloud.mock->Stop();
  tally got = s.Play({"", "b", "1", "PX|RX5|00005|one", "q"});
  EXPECT_EQ(got, (tally{.rebound = 1, .queued = 1})) << s.Text();
  EXPECT_TRUE(s.Said("   CHIP TEST000W - BINDING UNKNOWN (endpoint unreachable)\n"));
  EXPECT_TRUE(
      s.Said("  #  QUEUED - THE RELEASE IS NOT CONFIRMED YET\n"
             "  #  Serial TEST000W could not be sent: the endpoint is unreachable.\n"));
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
    EXPECT_NE(s.Text().find("05A2241A2B6080"), std::string::npos) << s.Text();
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
  struct SwapCase {
    std::string name;
    std::function<void(nfc::MemoryTransport&)> change;
    tally want;
    std::string said;
  };
  SimChip other;
  ASSERT_TRUE(other.tag->WriteVerified(base::Context::Background(), "1234567B"));
  const std::vector<SwapCase> cases = {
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
    testing::FedSource scans;
    operatorInput input(keys.stream, &scans);
    releaseConfig cfg{s.quiet, s.readers, input, *cloud.client, *s.sim.tag, "bench-2", 3s, false, std::nullopt, &s.out};
    tally got;
    testing::Running session(
        [&] {
          keys.End();
          scans.Close();
        },
        [&] { got = runReleaseMode(base::Context::Background(), cfg); });
    keys.Type("\nb\n1\n");
    ASSERT_TRUE(s.logs.Await("[release] ok serial=TEST000W"));
    c.change(*s.sim.chip);
    scans.Feed("PX|RX7|00007|with food");
    ASSERT_TRUE(s.logs.Await("[rebind] "));
    keys.Type("q\n");
    session.join();
    EXPECT_EQ(got, c.want) << s.Text();
    EXPECT_TRUE(s.Said(c.said)) << s.Text();
    EXPECT_EQ(cloud.MockSaid("[bind] serial=TEST000W rx=RX7"), c.want.rebound);
  }
}

// The operator may lift the vial that was read and place another while
// answering: the chip is read again just before anything is changed, and a
// chip that is not the one shown (or no chip) is left as it is.
TEST(ConsoleRelease, AVoidOrReleaseTouchesOnlyTheVialThatWasRead) {
  struct SwapCase {
    std::string name;
    std::string answers;  // up to the last question
    bool batch;
    std::function<void(nfc::MemoryTransport&)> change;
    std::string said;
  };
  SimChip other;
  ASSERT_TRUE(other.tag->WriteVerified(base::Context::Background(), "1234567B"));
  auto another = [&](nfc::MemoryTransport& t) {
    t.Update([&](nfc::MemoryTransport& m) { m.UID = nfc::Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}; });
    for (int p = 4; p < 40; ++p) t.SetPage(p, other.chip->ReadPage(p));
  };
  auto same_serial_other_chip = [](nfc::MemoryTransport& t) {
    t.Update([](nfc::MemoryTransport& m) { m.UID = nfc::Bytes{0x04, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44}; });
  };
  auto lifted = [](nfc::MemoryTransport& t) { t.Update([](nfc::MemoryTransport& m) { m.NoCard = true; }); };
  const std::string kOther = "  #  A DIFFERENT CHIP IS ON THE READER\n";
  const std::string kGone = "  #  THE VIAL LEFT THE READER\n";
  const std::vector<SwapCase> cases = {
      {"void, another vial placed", "\nv\n1\n", false, another, kOther},
      {"void, a chip with the same serial", "\nv\n1\n", false, same_serial_other_chip, kOther},
      {"void, vial lifted", "\nv\n1\n", false, lifted, kGone},
      {"batch void, another vial placed", "\n", true, another, kOther},
      {"release, another vial placed", "\nr\n", false, another, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Session s(cloud);
    Keyboard keys;
    operatorInput input(keys.stream, nullptr);
    releaseConfig cfg{s.quiet,
                      s.readers,
                      input,
                      *cloud.client,
                      *s.sim.tag,
                      "bench-2",
                      3s,
                      c.batch,
                      c.batch ? std::optional(binding::Reason::ReturnedToStock) : std::nullopt,
                      &s.out};
    tally got;
    std::thread session([&] { got = runReleaseMode(base::Context::Background(), cfg); });
    keys.Type(c.answers);
    const bool voiding = c.answers != "\nr\n";
    // A release goes at once after its reason, so the chip is changed
    // before that answer; a void, before its confirmation. (No ASSERT while
    // the session's thread runs: the input must still end.)
    EXPECT_TRUE(s.console.Await(voiding ? std::string(kVoidQuestion) : "  reason> ")) << s.Text();
    c.change(*s.sim.chip);
    keys.Type(voiding ? "y\nq\n" : "1\nq\n");
    keys.End();
    session.join();
    EXPECT_EQ(got, (tally{.refused = 1})) << s.Text();
    EXPECT_TRUE(s.Said(c.said)) << s.Text();
    EXPECT_TRUE(s.Said("  #  Nothing was changed.\n")) << s.Text();
    EXPECT_EQ(cloud.MockSaid("[void] serial=TEST000W"), 0);
    EXPECT_EQ(cloud.MockSaid("[release] serial=TEST000W"), 0);
  }
}

// A re-bind counts only when the link was posted or saved in the queue;
// otherwise, and when the session ends at the re-bind question, the console
// says the chip is released but not re-bound.
TEST(ConsoleRelease, RebindThatDidNotHappen) {
  struct FailCase {
    std::string name;
    // Done once the release is through and the re-bind question is shown;
    // false when the session then ends by itself.
    std::function<bool(Cloud&, Keyboard&, testing::FedSource&, const base::Context&)> then;
    std::string log;
  };
  const std::vector<FailCase> cases = {
      {"bound elsewhere meanwhile",
       [](Cloud& cloud, Keyboard&, testing::FedSource& scans, const base::Context&) {
         auto r = cloud.client->Submit("bench-9", kSerial, "RX8", "00008", "one", "en", base::Now());
         EXPECT_EQ(r.outcome, binding::Outcome::Posted);
         scans.Feed("PX|RX7|00007|with food");
         return true;
       },
       "[dupe] server rejected serial=TEST000W (already bound)"},
      {"neither sent nor saved",
       [](Cloud& cloud, Keyboard&, testing::FedSource& scans, const base::Context&) {
         cloud.mock->Stop();
         // The queue file cannot be written: a folder stands in its place.
         std::filesystem::create_directories(cloud.dir / "queue.jsonl");
         scans.Feed("PX|RX7|00007|with food");
         return true;
       },
       "[queue] FAILED serial=TEST000W rx=RX7 not linked"},
      {"input ends",
       [](Cloud&, Keyboard& keys, testing::FedSource& scans, const base::Context&) {
         keys.End();
         scans.Close();
         return false;
       },
       "[rebind] serial=TEST000W released but NOT re-bound"},
      {"stopped",
       [](Cloud&, Keyboard&, testing::FedSource&, const base::Context& ctx) {
         ctx.Cancel();
         return false;
       },
       "[rebind] serial=TEST000W released but NOT re-bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Session s(cloud);
    Keyboard keys;
    testing::FedSource scans;
    operatorInput input(keys.stream, &scans);
    releaseConfig cfg{s.quiet, s.readers, input, *cloud.client, *s.sim.tag, "bench-2", 3s, false, std::nullopt, &s.out};
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    tally got;
    std::thread session([&] { got = runReleaseMode(ctx, cfg); });
    keys.Type("\nb\n1\n");
    EXPECT_TRUE(s.console.Await("scan the corrected fill QR to re-bind TEST000W"));
    if (c.then(cloud, keys, scans, ctx)) {
      // The session goes on with the next vial; the operator quits.
      EXPECT_TRUE(s.console.Await("  serial TEST000W is released but NOT re-bound.\n"));
      keys.Type("q\n");
    }
    keys.End();
    scans.Close();
    session.join();
    EXPECT_EQ(got, (tally{.released = 1})) << s.Text();
    EXPECT_TRUE(s.Said("  serial TEST000W is released but NOT re-bound.\n")) << s.Text();
    EXPECT_TRUE(s.Said("     re-bound   0\n")) << s.Text();
    EXPECT_EQ(s.logs.With(c.log).size(), 1u);
    EXPECT_EQ(s.logs.With("re-bound)").size(), 0u);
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
  testing::FedSource scans;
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
