// Blank-chip mode on the simulated chip against the real mock cloud: what is
// written, what is bound, what is logged and what the station screen shows,
// for a good fill and for every way a fill can stop.
#include "console/blank.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "binding/reason.h"
#include "flow/flow_test_util.h"
#include "flow/screen.h"
#include "nfc/errors.h"
#include "tests/modes_test_util.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Cloud;
using testing::FedSource;
using testing::LogLines;
using testing::Screen;
using testing::SimChip;

constexpr std::string_view kFill = "PX|RX1|00002|take one daily";
constexpr std::string_view kFill2 = "PX|RX2|00003|take two";
constexpr std::string_view kURL = "https://corvane.com/v/";

struct Station {
  Cloud cloud;
  SimChip sim;
  Screen screen{station::ArmBy::Tap, station::RunFlow::Blank};
  std::optional<agent::Screen> quiet;  // when set, the run has no station screen
  ReaderFlags readers;
  LogLines logs;
  FedSource source;

  BlankConfig Config(base::Duration chipTimeout = 5s) {
    return BlankConfig{quiet ? *quiet : *screen.publisher,
                       readers,
                       *cloud.client,
                       *cloud.provider,
                       *sim.tag,
                       "bench-2",
                       chipTimeout,
                       true,
                       nullptr};
  }
  // Runs the mode over the lines until they are all handled.
  void Run(std::vector<std::string_view> lines, base::Duration chipTimeout = 5s,
           const base::Context& ctx = base::Context::Background()) {
    for (auto l : lines) source.Feed(std::string(l));
    source.Close();
    runBlankMode(ctx, source, Config(chipTimeout));
  }
  std::vector<station::State> States() { return screen.records.Of<station::State>(); }
  std::optional<station::State> Last(const std::string& state) {
    std::optional<station::State> found;
    for (auto& s : States()) {
      if (station::Word(s.state) == state) found = s;
    }
    return found;
  }
};

// A station without a station screen runs with the publisher that does
// nothing: the fill is written, verified and bound all the same, and the
// reader's health is still noted.
TEST(BlankMode, RunsWithoutAStationScreen) {
  Station st;
  st.quiet.emplace();
  st.readers.noteReaderPresent(false);
  st.Run({kFill});
  EXPECT_TRUE(testing::carries(*st.sim.chip, std::string(kURL) + "TEST000W"));
  EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST000W rx=RX1 ndc=00002 station=bench-2"), 1);
  EXPECT_EQ(st.logs.With("[post] ok serial=TEST000W").size(), 1u);
  EXPECT_EQ(st.readers.readerHealth(), true);
  // Nothing reached the server that was there to be shown to.
  std::vector<std::string> shown;
  for (auto& s : st.States()) shown.push_back(std::string(station::Word(s.state)));
  EXPECT_EQ(shown, std::vector<std::string>{"ready"});  // its own first record, replayed
}

TEST(BlankMode, FillIsWrittenVerifiedAndBound) {
  Station st;
  st.Run({kFill});

  EXPECT_TRUE(testing::carries(*st.sim.chip, std::string(kURL) + "TEST000W"));
  EXPECT_EQ(st.sim.chip->ReadPage(3), (nfc::MemoryTransport::Page{0xE1, 0x10, 0x12, 0x00}));
  EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST000W rx=RX1 ndc=00002 station=bench-2"), 1);
  EXPECT_NE(st.cloud.LedgerText().find("TEST000W"), std::string::npos);

  for (std::string line :
       {"[scan] fill rx=RX1 ndc=00002", "[claim] serial=TEST000W source=server block_remaining=0",
        "[chip] place a blank chip on the reader (waiting up to 5s)",
        "[write] ok serial=TEST000W url=https://corvane.com/v/TEST000W", "[post] ok serial=TEST000W"}) {
    EXPECT_EQ(st.logs.With(line).size(), 1u) << line;
  }
  EXPECT_TRUE(st.logs.With("WARNING").empty());

  std::vector<std::string> seen;
  for (auto& s : st.States()) {
    std::string shown = std::string(station::Word(s.state)) +
                        (s.step == station::FillStep::None ? "" : "/" + std::string(station::Word(s.step)));
    if (seen.empty() || seen.back() != shown) seen.push_back(shown);
  }
  std::vector<std::string> want = {"ready", "fill", "writing/write", "writing/link", "bound"};
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5), want);
  EXPECT_EQ(st.Last("writing")->serial, "TEST000W");
  EXPECT_EQ(st.Last("writing")->rx, "RX1");
}

TEST(BlankMode, ChipThatCarriesAURLIsOverwrittenAfterAWarning) {
  Station st;
  ASSERT_TRUE(st.sim.tag->WriteVerified(base::Context::Background(), "1234567B"));
  ASSERT_TRUE(st.sim.tag->Close());
  st.Run({kFill});
  EXPECT_EQ(st.logs
                .With("[chip] WARNING: this chip already carries https://corvane.com/v/1234567B — overwriting it "
                      "(was the previous chip lifted?)")
                .size(),
            1u);
  EXPECT_TRUE(testing::carries(*st.sim.chip, std::string(kURL) + "TEST000W"));
  EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST000W"), 1);
}

// The mode on its own task, for a test that looks at the chip between fills.
struct Running {
  Station& st;
  std::thread mode;
  explicit Running(Station& s)
      : st(s), mode([this] { runBlankMode(base::Context::Background(), st.source, st.Config()); }) {}
  ~Running() {
    st.source.Close();
    mode.join();
  }
  // Scans the label and waits for the log line that ends its fill.
  bool Fill(std::string_view label, const std::string& ends, std::size_t n = 1) {
    st.source.Feed(std::string(label));
    return st.logs.Await(ends, n);
  }
};

const std::string kKeptLine =
    "lift the vial off the reader, or release it first; serial=TEST001X kept for the next fill";

// The technician scans the next label with the vial just linked still on the
// reader: that chip is not written over, nothing is bound, and the serial
// claimed for the label waits for the next vial.
TEST(BlankMode, TheVialJustLinkedIsNotWrittenOver) {
  Station st;
  Running run(st);
  ASSERT_TRUE(run.Fill(kFill, "[post] ok serial=TEST000W")) << ::testing::PrintToString(st.logs.Lines());
  const nfc::Bytes linked = st.sim.chip->UserMemory();
  const int writes = st.sim.chip->Writes();

  ASSERT_TRUE(run.Fill(kFill2, kKeptLine)) << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(
      st.logs
          .With("[chip] REFUSED serial=TEST001X: this chip already carries https://corvane.com/v/TEST000W and the "
                "cloud has serial TEST000W linked to rx=RX1 — " +
                kKeptLine)
          .size(),
      1u)
      << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(st.sim.chip->UserMemory(), linked);
  EXPECT_EQ(st.sim.chip->Writes(), writes);
  EXPECT_TRUE(st.logs.With("WARNING").empty());
  ASSERT_TRUE(st.screen.records.Await<station::State>(
      [](const station::State& s) { return s.state == station::FillState::WriteFailed && s.rx == "RX2"; }));
  auto stopped = st.Last("write_failed");
  EXPECT_EQ(stopped->serial, "") << "no serial was spent";
  EXPECT_EQ(stopped->message, uiLinkedChipMessage());
  EXPECT_EQ(stopped->message.find("spent"), std::string::npos);

  // The vial is lifted and a blank one placed: the next label gets the kept
  // serial, and no other is claimed.
  for (int p = 4; p < 40; ++p) st.sim.chip->SetPage(p, {0, 0, 0, 0});
  ASSERT_TRUE(run.Fill("PX|RX3|00004|take three", "[post] ok serial=TEST001X"))
      << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(st.logs.With("[claim] serial=TEST001X kept from a refused fill that wrote nothing").size(), 1u);
  EXPECT_TRUE(testing::carries(*st.sim.chip, std::string(kURL) + "TEST001X"));
  EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST001X rx=RX3"), 1);
  EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST001X rx=RX2"), 0);
  EXPECT_EQ(st.cloud.MockSaid("[claim] serial="), 2);
  EXPECT_EQ(st.cloud.LedgerText().find("TEST002Y"), std::string::npos);
}

// A chip that carries a URL under this station's prefix, by what the cloud
// says of its serial and whether it is the vial this station linked last.
TEST(BlankMode, AChipThatCarriesALinkIsAskedAbout) {
  // Bound at the cloud by another station: refused.
  {
    Station st;
    ASSERT_EQ(st.cloud.client->Submit("other-station", "1234567B", "RX9", "00009", "", "en", base::Now()).outcome,
              binding::Outcome::Posted);
    ASSERT_TRUE(st.sim.tag->WriteVerified(base::Context::Background(), "1234567B"));
    ASSERT_TRUE(st.sim.tag->Close());
    const nfc::Bytes before = st.sim.chip->UserMemory();
    st.Run({kFill});
    EXPECT_EQ(st.logs
                  .With("[chip] REFUSED serial=TEST000W: this chip already carries https://corvane.com/v/1234567B and "
                        "the cloud has serial 1234567B linked to rx=RX9 — ")
                  .size(),
              1u)
        << ::testing::PrintToString(st.logs.Lines());
    EXPECT_EQ(st.sim.chip->UserMemory(), before);
    EXPECT_EQ(st.cloud.MockSaid("[bind] "), 1);
    EXPECT_EQ(st.cloud.MockSaid("[lookup] serial=1234567B bound rx=RX9"), 1);
  }
  // The vial linked last, released since: the cloud says it is free and
  // nothing waits in the queue, so it is written again.
  {
    Station st;
    Running run(st);
    ASSERT_TRUE(run.Fill(kFill, "[post] ok serial=TEST000W"));
    ASSERT_EQ(
        st.cloud.client->Release("TEST000W", binding::AllReasons()[0], "bench-2", base::Context::Background()).outcome,
        binding::Outcome::Deleted);
    ASSERT_TRUE(run.Fill(kFill2, "[post] ok serial=TEST001X")) << ::testing::PrintToString(st.logs.Lines());
    EXPECT_EQ(st.logs.With("[chip] WARNING: this chip already carries https://corvane.com/v/TEST000W").size(), 1u);
    EXPECT_TRUE(testing::carries(*st.sim.chip, std::string(kURL) + "TEST001X"));
  }
}

// The cloud cannot be asked (the station works from its serial block and
// queues its bindings): a chip carrying another URL is overwritten after the
// warning, the vial just linked is not.
TEST(BlankMode, OfflineOnlyTheVialJustLinkedIsRefused) {
  Station st{Cloud({}, {"TEST002Y", "TEST003Z"})};
  st.cloud.mock->Stop();
  ASSERT_TRUE(st.sim.tag->WriteVerified(base::Context::Background(), "1234567B"));
  ASSERT_TRUE(st.sim.tag->Close());
  Running run(st);
  ASSERT_TRUE(run.Fill(kFill,
                       "[chip] WARNING: this chip already carries https://corvane.com/v/1234567B — "
                       "overwriting it (was the previous chip lifted?)"))
      << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(st.logs.With("[chip] could not ask the cloud about serial=1234567B: ").size(), 1u);
  ASSERT_TRUE(st.logs.Await("[write] ok serial=TEST002Y"));
  ASSERT_TRUE(st.screen.records.Await<station::State>(
      [](const station::State& s) { return s.state == station::FillState::Queued; }));
  const nfc::Bytes linked = st.sim.chip->UserMemory();

  ASSERT_TRUE(run.Fill(kFill2, "kept for the next fill")) << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(st.logs
                .With("[chip] REFUSED serial=TEST003Z: this chip already carries https://corvane.com/v/TEST002Y and it "
                      "is the vial this station linked last and the cloud could not be asked — ")
                .size(),
            1u)
      << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(st.sim.chip->UserMemory(), linked);
  EXPECT_EQ(st.cloud.QueueText().find("TEST003Z"), std::string::npos);
}

// After a restart the station no longer remembers the vial it linked last;
// while that vial's binding waits in the offline queue, its chip is still
// not written over.
TEST(BlankMode, AChipWhoseBindingWaitsInTheQueueIsNotWrittenOver) {
  Station st{Cloud({}, {"TEST002Y", "TEST003Z"})};
  st.cloud.mock->Stop();
  ASSERT_EQ(st.cloud.client->Submit("bench-2", "1234567B", "RX1", "00002", "", "en", base::Now()).outcome,
            binding::Outcome::Queued);
  ASSERT_TRUE(st.sim.tag->WriteVerified(base::Context::Background(), "1234567B"));
  ASSERT_TRUE(st.sim.tag->Close());
  const nfc::Bytes linked = st.sim.chip->UserMemory();
  st.Run({kFill2});
  EXPECT_EQ(st.logs
                .With("[chip] REFUSED serial=TEST002Y: this chip already carries https://corvane.com/v/1234567B and "
                      "the offline queue still holds a request about serial 1234567B that the cloud has not had — ")
                .size(),
            1u)
      << ::testing::PrintToString(st.logs.Lines());
  EXPECT_EQ(st.sim.chip->UserMemory(), linked);
  EXPECT_EQ(st.cloud.QueueText().find("TEST002Y"), std::string::npos);
}

// Each way a fill stops after its serial was claimed: the serial is spent,
// nothing is bound, the screen says so, and the next fill (with the chip
// put right) goes through.
struct FaultCase {
  std::string name;
  std::function<void(nfc::MemoryTransport&)> break_it;
  std::string screen;  // the stopped screen's state
  std::string log;     // a log line that must be there
  bool written;        // whether a page write was attempted
};

TEST(BlankMode, EveryStoppedFillSpendsItsSerialAndBindsNothing) {
  const std::vector<FaultCase> cases = {
      {"no chip", [](nfc::MemoryTransport& t) { t.NoCard = true; }, "no_chip",
       "[chip] no chip on the reader — serial=TEST000W spent, discard it and rescan the fill", false},
      {"no reader", [](nfc::MemoryTransport& t) { t.NoReader = true; }, "no_chip",
       "[chip] no NFC reader found — plug the ACR1252U or ACR122U into a USB port — serial=TEST000W spent", false},
      {"stacked chips", [](nfc::MemoryTransport& t) { t.Targets = 2; }, "refused_multi",
       "[chip] REFUSED serial=TEST000W: ", false},
      {"reader cannot sweep", [](nfc::MemoryTransport& t) { t.NoFieldScan = true; }, "write_failed",
       "[chip] this reader cannot check for stacked chips", false},
      {"lifted mid-write", [](nfc::MemoryTransport& t) { t.RemoveAfterWrites = 2; }, "write_failed",
       "[write] FAILED serial=TEST000W: chip was moved off the reader mid-operation — hold the vial still — set that "
       "chip aside and rescan the fill (",
       true},
      {"bad read-back",
       [](nfc::MemoryTransport& t) {
         t.AfterWrite = [](std::uint8_t page, nfc::MemoryTransport::Page& data) {
           if (page == 8) data[1] ^= 0x20;
         };
       },
       "write_failed", "[write] FAILED serial=TEST000W: chip did not read back what was written — discard it", true},
      {"changed mid-write",
       [](nfc::MemoryTransport& t) {
         t.AfterWrite = [&t](std::uint8_t page, nfc::MemoryTransport::Page&) {
           if (page == 6) t.UID.back() ^= 0x01;
         };
       },
       "write_failed", "[write] FAILED serial=TEST000W: a different chip landed on the reader mid-write", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    st.sim.chip->Update(c.break_it);
    st.source.Feed(std::string(kFill));
    testing::Running mode([&] { st.source.Close(); },
                          [&] { runBlankMode(base::Context::Background(), st.source, st.Config(300ms)); });
    ASSERT_TRUE(st.logs.Await(c.log)) << ::testing::PrintToString(st.logs.Lines());
    ASSERT_TRUE(st.screen.records.Await<station::State>(
        [&](const station::State& s) { return station::Word(s.state) == c.screen; }));
    auto stopped = st.Last(c.screen);
    EXPECT_EQ(stopped->serial, "TEST000W");
    EXPECT_NE(stopped->message.find("Serial TEST000W is spent: discard that chip and scan the fill label again."),
              std::string::npos)
        << stopped->message;
    EXPECT_EQ(st.sim.chip->Writes() > 0, c.written);
    if (c.screen == "refused_multi") {
      ASSERT_EQ(stopped->uids.size(), 2u);
      EXPECT_EQ(stopped->uids[0], "04A2241A2B6080");
      EXPECT_NE(st.logs.With("[chip] REFUSED serial=TEST000W: ")[0].find(stopped->uids[1]), std::string::npos);
    }

    // Put the chip right (a fresh blank one) and scan the fill again.
    st.sim.chip->Update([](nfc::MemoryTransport& t) {
      t.NoCard = t.NoReader = t.NoFieldScan = false;
      t.Targets = 0;
      t.RemoveAfterWrites = 0;
      t.AfterWrite = nullptr;
      t.UID = {0x04, 0xA2, 0x24, 0x1A, 0x2B, 0x60, 0x80};
    });
    st.source.Feed(std::string(kFill2));
    st.source.Close();
    mode.join();
    EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST000W"), 0) << "nothing unverified is bound";
    EXPECT_EQ(st.cloud.MockSaid("[bind] serial=TEST001X rx=RX2"), 1);
    EXPECT_TRUE(testing::carries(*st.sim.chip, std::string(kURL) + "TEST001X"));
    EXPECT_EQ(st.logs.With("[claim] serial=").size(), 2u);
  }
}

TEST(BlankMode, NoSerialToClaimStopsBeforeTheChip) {
  Station st{Cloud({"--serials", "TEST000W"})};
  st.Run({kFill, kFill2});
  EXPECT_EQ(st.logs.With("[claim] no serial for rx=RX2: ").size(), 1u);
  EXPECT_EQ(st.logs.With("[claim] refill serial_block in pellion-agent.json, or get the station back online").size(),
            1u);
  auto stopped = st.Last("write_failed");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->serial, "");
  EXPECT_EQ(stopped->rx, "RX2");
  EXPECT_FALSE(stopped->message.empty());
  EXPECT_EQ(st.cloud.MockSaid("[bind] "), 1);
}

TEST(BlankMode, SerialsAndOtherScansAreNeverWritten) {
  Station st;
  std::string longScan(60, 'Z');
  st.Run({"1234567B", longScan, "\x01\x02 odd"});
  EXPECT_EQ(st.logs.With("[skip] serial=1234567B ignored in blank-chip mode").size(), 1u);
  EXPECT_EQ(st.logs.With("[skip] unknown scan \"" + std::string(48, 'Z') + "...\"").size(), 1u);
  EXPECT_EQ(st.logs.With("[skip] unknown scan \"\\x01\\x02 odd\"").size(), 1u);
  EXPECT_EQ(st.sim.chip->Writes(), 0);
  EXPECT_TRUE(st.logs.With("[claim]").empty());
  EXPECT_TRUE(st.cloud.LedgerText().empty());
}

TEST(BlankMode, FillIsHeldOffWhileTheStationReleases) {
  Station st;
  ASSERT_TRUE(st.screen.server.RequestMode(station::WorkMode::Release, ""));
  st.Run({kFill});
  EXPECT_EQ(st.logs.With("[skip] fill rx=RX1 not taken: the station is in release mode").size(), 1u);
  auto held = st.Last("held_off");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->rx, "RX1");
  EXPECT_TRUE(st.logs.With("[claim]").empty());
  EXPECT_EQ(st.sim.chip->Writes(), 0);
}

TEST(BlankMode, ShutdownWhileWaitingForTheChipBindsNothing) {
  Station st;
  st.sim.chip->Update([](nfc::MemoryTransport& t) { t.NoCard = true; });
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  st.source.Feed(std::string(kFill));
  testing::Running mode(
      [&] {
        ctx.Cancel();
        st.source.Close();
      },
      [&] { runBlankMode(ctx, st.source, st.Config(60s)); });
  ASSERT_TRUE(st.logs.Await("[chip] place a blank chip on the reader (waiting up to 1m0s)"));
  ctx.Cancel();
  st.source.Close();
  mode.join();
  EXPECT_EQ(st.logs.With("[chip] shutting down — serial=TEST000W spent, discard it and rescan the fill").size(), 1u);
  EXPECT_EQ(st.cloud.MockSaid("[bind] "), 0);
}

TEST(BlankMode, OperatorMessages) {
  struct Row {
    const base::ErrorKind& kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {nfc::ErrMultipleChips, "MORE THAN ONE CHIP ON THE READER — peel the old label off the vial"},
      {nfc::ErrStackCheckUnsupported, "this reader cannot check for stacked chips — use the ACR1252U or the ACR122U"},
      {nfc::ErrHeldChipUnheard, "the reader could not hear this chip; lift the vial and place it again"},
      {nfc::ErrNoChip, "no chip on the reader"},
      {nfc::ErrVerifyMismatch, "chip did not read back what was written — discard it"},
      {nfc::ErrCapacity, "URL is too long for this chip"},
      {base::ErrCanceled, "shutting down"},
      {nfc::ErrMalformedNDEF,
       "the NFC reader or the chip did not answer as expected — check that the reader's USB cable is plugged in and "
       "its light is on, then lift the vial and place it again"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(operatorMessage(base::Error(r.kind).Wrap("outer")), r.text) << r.kind.text();
  }
  // The first row wins when an error has two kinds.
  EXPECT_EQ(operatorMessage(base::Error(nfc::ErrNoChip).With(nfc::ErrMultipleChips)),
            "MORE THAN ONE CHIP ON THE READER — peel the old label off the vial");
}

TEST(BlankMode, OpenTagOnTheSimulatedReader) {
  LogLines logs;
  auto tag = openTag(base::Context::Background(), true, "", "https://rx.example.org/t/", "1234567B");
  ASSERT_TRUE(tag.has_value()) << tag.error().message();
  auto serial = (*tag)->ReadSerial(base::Context::Background());
  ASSERT_TRUE(serial.has_value()) << serial.error().message();
  EXPECT_EQ(*serial, "1234567B");

  auto tooLong = openTag(base::Context::Background(), true, "", "https://rx.example.org/" + std::string(120, 'p') + "/",
                         "1234567B");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(tooLong.error().message().starts_with("pre-encoding the simulated chip with 1234567B: "))
      << tooLong.error().message();
  EXPECT_TRUE(tooLong.error().Is(nfc::ErrCapacity));
}

}  // namespace
}  // namespace agent
