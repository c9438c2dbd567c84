/*
 * Checks how flow events become records on the operator's screen, how errors turn into operator
 * wording, which settings are shown, and how the screen's local server starts and stops. Publisher
 * tests call through the test Screen's publisher, then read what arrived from its records in
 * order, or ask its server for the state and counters it holds. A new test Screen already holds a
 * replayed "ready" state, so the first published state is at index 1 unless the records were
 * cleared first. Timer tests run on real time in milliseconds. The wording and settings tests
 * compare returned values directly, and the last test goes over real HTTP on a local port.
 */
#include "flow/screen.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "flow/flow_test_util.h"
#include "flow/health.h"
#include "nfc/errors.h"
#include "serials/provider.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::Screen;

// The last member is the label's language. It is set to something other than English so that a
// test can look for it in an encoded record and prove it was left out.
const classify::FillData kFill{"RX4471", "00093-7180-56", "Take one tablet by mouth daily", "es"};

// Lets a wait pick out records by state alone, whatever else they carry.
bool isState(const station::State& s, station::FillState state) { return s.state == state; }

// A station without a station screen is handed the publisher that does
// nothing: every publisher may be called, and every question is answered as
// for a station without a screen.
TEST(ScreenPublishers, NothingHappensWithoutAServer) {
  // The qualified name picks the station's own class. Inside this namespace plain Screen is the
  // test helper, because the using-declaration above hides the outer name.
  agent::Screen quiet;
  ASSERT_FALSE(quiet.Shown());
  quiet.uiReady();
  quiet.uiOutOfOrder();
  quiet.uiFillPending(kFill, false, base::Now());
  quiet.uiLabelExpired(kFill);
  quiet.uiHeldOff(kFill, station::WorkMode::Release);
  // A posted link is counted even here. The server's linked_today stays 0 while linkedToday()
  // gives 1, so the count does not depend on a server being there.
  quiet.uiSubmitted(binding::Outcome::Posted, 0, "ABCDEFGH", kFill);
  quiet.uiControls(true, true);
  quiet.uiScanner(station::ScannerState::Waiting, "COM3", "m");
  station::State s;
  s.state = station::FillState::RefusedOrder;
  quiet.uiTransient(1ms, s);  // its return to ready is stopped with the screen
  EXPECT_EQ(quiet.server().WorkMode(), station::WorkMode::Fill);
  EXPECT_EQ(quiet.server().ScannerState().state, station::ScannerState::None);
  EXPECT_EQ(quiet.server().Stats().linked_today, 0);
  // Without a screen the link is still counted, for the heartbeat.
  EXPECT_EQ(quiet.linkedToday().linked, 1);
}

TEST(ScreenPublishers, FillPendingCarriesTheLabelAndItsDeadline) {
  Screen screen;
  // 1741097702 is 14:15:02 UTC on 4 March 2025. The offset of -5 hours makes it 09:15:02-05:00,
  // the text expected below, so the deadline must be written in its own offset and not in UTC or
  // the test machine's zone.
  base::Time deadline{base::SysTime(std::chrono::seconds(1741097702)), -5 * 3600};
  screen.publisher->uiFillPending(kFill, true, deadline);
  // A zero time means the fill has no deadline. It must come out as an empty string, not as a
  // formatted zero date.
  screen.publisher->uiFillPending(kFill, false, base::Time{});
  // Read straight after the calls with no wait, so a published state has to reach the records
  // before the publisher returns.
  auto states = screen.records.Of<station::State>();
  // ASSERT and not EXPECT: the lines below index into the list, and going on with a shorter one
  // would read past its end.
  ASSERT_EQ(states.size(), 3u);  // the replayed "ready", then the two
  const auto& a = states[1];
  EXPECT_EQ(a.state, station::FillState::Fill);
  EXPECT_EQ(a.rx, "RX4471");
  EXPECT_EQ(a.ndc, "00093-7180-56");
  EXPECT_EQ(a.sig, "Take one tablet by mouth daily");
  EXPECT_EQ(a.message, "Scan the sticker barcode");
  EXPECT_TRUE(a.replaced);
  EXPECT_EQ(a.deadline, "2025-03-04T09:15:02-05:00");
  EXPECT_FALSE(states[2].replaced);
  EXPECT_EQ(states[2].deadline, "");
  // The label's language is never on screen.
  EXPECT_EQ(station::Encode(states[1]).find("\"es\""), std::string::npos);
}

TEST(ScreenPublishers, TransientStateReturnsToReady) {
  Screen screen;
  station::State s;
  s.state = station::FillState::RefusedOrder;
  screen.publisher->uiTransient(20ms, s);
  // Two "ready" states are waited for because the replayed one already counts as the first.
  // Waiting for one would return at once, before the 20 ms timer had fired.
  ASSERT_TRUE(
      screen.records.Await<station::State>([](const auto& r) { return isState(r, station::FillState::Ready); }, 2));
  auto states = screen.records.Of<station::State>();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].state, station::FillState::RefusedOrder);
}

TEST(ScreenPublishers, AFillDuringATransientStateCancelsTheReturnToReady) {
  Screen screen;
  screen.publisher->uiLabelExpired(kFill);  // back to ready in 5 seconds, unless...
  screen.publisher->uiFillPending(kFill, false, base::Time{});
  // ...a fill came first. A shorter transient after it proves the timer
  // machinery still runs; only its own "ready" follows.
  station::State s;
  s.state = station::FillState::RefusedOrder;
  // The wait below has to outlast this 30 ms, and its second "ready" is the one this transient
  // leads to; the first was replayed at the start.
  screen.publisher->uiTransient(30ms, s);
  ASSERT_TRUE(
      screen.records.Await<station::State>([](const auto& r) { return isState(r, station::FillState::Ready); }, 2));
  std::vector<std::string> seen;
  for (const auto& st : screen.records.Of<station::State>()) seen.push_back(std::string(station::Word(st.state)));
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "expired", "fill", "refused_order", "ready"}));
  // Index 1 follows the replayed "ready". An expired label still carries its prescription and
  // directions, so the operator can tell which fill ran out.
  auto expired = screen.records.Of<station::State>()[1];
  EXPECT_EQ(expired.rx, "RX4471");
  EXPECT_EQ(expired.sig, "Take one tablet by mouth daily");
}

TEST(ScreenPublishers, ReadyStopsAPendingReturn) {
  Screen screen;
  station::State s;
  s.state = station::FillState::RefusedOrder;
  screen.publisher->uiTransient(50ms, s);
  screen.publisher->uiReady();
  // A return to ready that outlived the stop would add its "ready" behind this fill, so looking at
  // the last record is enough to notice it.
  screen.publisher->uiFillPending(kFill, false, base::Time{});
  // Three times the 50 ms of the transient above, which leaves room for a slow machine. Shortening
  // it towards 50 ms would let the check pass before a surviving timer had its chance.
  std::this_thread::sleep_for(150ms);  // the stopped timer would have fired by now
  EXPECT_EQ(screen.records.Of<station::State>().back().state, station::FillState::Fill);
}

TEST(ScreenPublishers, BindOutcomes) {
  struct Case {
    binding::Outcome outcome;
    station::FillState state;  // None when nothing is published
    // Whether the outcome proves the cloud was reached. A refusal counts as much as a success,
    // since the cloud had to answer to refuse.
    bool cloud;
    const char* message;
    std::int64_t linked;
    // Each row is submitted with a queue length of 3. Posted and Queued pass it on to the stats,
    // while the two refusals leave the stats at 0.
    std::int64_t queued;
  };
  const Case cases[] = {
      {binding::Outcome::Posted, station::FillState::Bound, true, "", 1, 3},
      // A link saved in the queue is counted now, and never again when it is
      // sent.
      {binding::Outcome::Queued, station::FillState::Queued, false, "", 1, 3},
      {binding::Outcome::AlreadyBound, station::FillState::WriteFailed, true,
       "The cloud already has this serial linked to a fill, so nothing was changed. Set the chip aside and scan the "
       "label again with a fresh chip.",
       0, 0},
      {binding::Outcome::KeyRejected, station::FillState::WriteFailed, true,
       "The cloud would not accept this station's key, so the vial was not linked. Ask the pharmacist to check "
       "api_key in pellion-agent.json.",
       0, 0},
      {binding::Outcome::Deleted, station::FillState::None, false, "", 0, 0},
      {binding::Outcome::NotBound, station::FillState::None, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(binding::OutcomeName(c.outcome));
    // A new screen for each row, so the counters start from 0 and one row's link does not add to
    // the next row's linked_today.
    Screen screen;
    screen.server.SetCloud(false);  // so "online" is seen as a change
    // Drops the replayed "ready" and the status change made just above. What is recorded from here
    // on comes from uiSubmitted, which is why the state is read at index 0 and not 1.
    screen.records.Clear();
    screen.publisher->uiSubmitted(c.outcome, 3, "K7M2P9QX", kFill);
    auto states = screen.records.Of<station::State>();
    auto statuses = screen.records.Of<station::Status>();
    if (c.state == station::FillState::None) {
      EXPECT_TRUE(states.empty());
      EXPECT_TRUE(statuses.empty());  // the cloud indicator is left alone
      // Nothing was published for this row, so the reads of the first state below would have no
      // element to read.
      continue;
    }
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, c.state);
    EXPECT_EQ(states[0].serial, "K7M2P9QX");
    EXPECT_EQ(states[0].rx, "RX4471");
    EXPECT_EQ(states[0].message, c.message);
    // For Queued the list is empty whether uiSubmitted says nothing about the cloud or says it is
    // offline, because the indicator was already offline and a repeat is no change.
    EXPECT_EQ(statuses.empty(), !c.cloud);
    if (c.cloud) {
      EXPECT_TRUE(statuses[0].cloud);
    }
    EXPECT_EQ(screen.server.Stats().linked_today, c.linked);
    EXPECT_EQ(screen.server.Stats().queued, c.queued);
    // Posted and Queued both stamp the time of the last link. Just its presence is checked, as the
    // value depends on the clock.
    if (c.linked) {
      EXPECT_FALSE(screen.server.LastLinked().IsZero());
    }
  }
}

// The two-scan flow writes no chip: a refused sticker says so, in words
// that fit the corner card's two lines.
TEST(ScreenPublishers, StickerRefusalsSayNoChipWasWritten) {
  struct Case {
    binding::Outcome outcome;
    const char* message;
  } cases[] = {
      {binding::Outcome::AlreadyBound,
       "Its serial already belongs to another fill. Scan the label again with a fresh sticker."},
      {binding::Outcome::KeyRejected,
       "The cloud would not accept this station's key, so the vial was not linked. Ask the pharmacist to check "
       "api_key in pellion-agent.json."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(binding::OutcomeName(c.outcome));
    Screen screen;
    screen.records.Clear();
    // The last argument picks the wording. The same AlreadyBound outcome without it, in
    // BindOutcomes, tells the operator to set the chip aside, which makes no sense for a printed
    // sticker.
    screen.publisher->uiSubmitted(c.outcome, 0, "K7M2P9QX", kFill, LinkedBy::Sticker);
    auto states = screen.records.Of<station::State>();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, station::FillState::WriteFailed);
    // The step tells the screen which of the scans failed, so the refusal is shown against the
    // sticker and not the label.
    EXPECT_EQ(states[0].step, station::FillStep::Sticker);
    EXPECT_EQ(states[0].message, c.message);
    EXPECT_EQ(states[0].message.find("chip"), std::string::npos);
  }
}

// A serial refused after this station wrote it onto a blank chip: the chip
// now carries another fill's serial, so the words may not say that nothing
// was changed.
TEST(ScreenPublishers, ARefusalAfterTheChipWasWrittenSaysWhatTheChipNowDoes) {
  Screen screen;
  screen.publisher->uiSubmitted(binding::Outcome::AlreadyBound, 0, "K7M2P9QX", kFill, LinkedBy::WrittenChip);
  auto states = screen.records.Of<station::State>();
  // The records were not cleared, so the replayed "ready" may stand first and the last state is
  // the one to read. The check keeps back() from being called on an empty list, which is
  // undefined.
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, station::FillState::WriteFailed);
  // Comparing with the function alone would pass whatever it returned, so the two checks below pin
  // the meaning: no claim that nothing changed, and a clear order to keep the vial back.
  EXPECT_EQ(states.back().message, uiWrittenAlreadyBoundMessage());
  EXPECT_EQ(states.back().message.find("nothing was changed"), std::string::npos);
  EXPECT_NE(states.back().message.find("Do not hand this vial out"), std::string::npos);
}

TEST(ScreenPublishers, ControlsAndScanner) {
  Screen screen;
  screen.publisher->uiControls(true, false);
  screen.publisher->uiScanner(station::ScannerState::Waiting, "COM3", "The scanner is not answering on COM3.");
  auto settings = screen.records.Of<station::Settings>();
  ASSERT_EQ(settings.size(), 1u);  // tap was false already
  EXPECT_TRUE(settings[0].controls);
  EXPECT_FALSE(settings[0].tap);
  // The scanner's state is asked of the server, which must remember it for pages that connect
  // later, and not read from the records.
  auto sc = screen.server.ScannerState();
  EXPECT_EQ(sc.state, station::ScannerState::Waiting);
  EXPECT_EQ(sc.port, "COM3");
}

TEST(HeldOffMessage, ByWork) {
  const std::string released =
      "This station is releasing a vial right now, so the fill label was not taken. No serial was used and no chip "
      "was written. Finish on the Release and Void screen, then scan the label again.";
  agent::Screen quiet;
  EXPECT_EQ(quiet.heldOffMessage(station::WorkMode::Release), released);
  // Fill mode has no wording of its own and falls back to the release text.
  EXPECT_EQ(quiet.heldOffMessage(station::WorkMode::Fill), released);
  EXPECT_EQ(quiet.heldOffMessage(station::WorkMode::BatchVoid),
            "This station is running a batch void right now, so the fill label was not taken. No serial was used and "
            "no chip was written. Finish on the Batch Void screen, then scan the label again.");
  // The opening shared by both ways of arming. What follows differs, because the operator must be
  // told to tap or to scan, whichever this station uses.
  const std::string armed =
      "This station is armed to release the next vial it is shown, so the fill label was not taken. No serial was "
      "used and no chip was written. ";
  EXPECT_EQ(quiet.heldOffMessage(station::WorkMode::VoidTap),
            armed + "Tap the vial you meant to release, or press Cancel, then scan the label again.");
  // Armed by scanning, the same work mode must ask for a scan. The screen without a server, used
  // above, gave the tap wording.
  Screen screen(station::ArmBy::Scan);
  EXPECT_EQ(screen.publisher->heldOffMessage(station::WorkMode::VoidTap),
            armed + "Scan the code on the vial you meant to release, or press Cancel, then scan the label again.");
  screen.publisher->uiHeldOff(kFill, station::WorkMode::BatchVoid);
  auto st = screen.records.Of<station::State>().back();
  EXPECT_EQ(st.state, station::FillState::HeldOff);
  EXPECT_EQ(st.rx, "RX4471");
  // The record is compared with heldOffMessage itself, so the text on screen and the text returned
  // to other callers cannot drift apart.
  EXPECT_EQ(st.message, screen.publisher->heldOffMessage(station::WorkMode::BatchVoid));
}

TEST(ScreenMessages, NFCErrors) {
  struct Case {
    base::Error err;
    const char* want;
  };
  // Errors are matched by kind through any wrapping, and their detail stays off the screen: the
  // first case carries two chip UIDs and the prefix "read serial", yet neither shows. A kind with
  // no sentence of its own gets "The chip write did not finish." In the last case ErrChipRemoved
  // is the base error, but the stacked-chip sentence wins, so a vial with two chips is not
  // mistaken for a simple loss of contact.
  const Case cases[] = {
      {base::Error(nfc::ErrMultipleChips, "2 chips (04A2241A2B6080, 05A2241A2B6080)").Wrap("read serial"),
       "This vial answers as two chips, which usually means a new label went on over an old one. A patient's phone "
       "could read either chip, so nothing was written and nothing was linked."},
      {base::Error(nfc::ErrStackCheckUnsupported),
       "This reader cannot check a vial for stacked chips, so nothing was written. Use the ACR1252U (or the "
       "ACR122U)."},
      {base::Error(nfc::ErrSessionLost),
       "The reader stopped talking to the chip after the stacked-chip check, so nothing was written. Lift the vial "
       "off the reader and place it again."},
      {base::Error(nfc::ErrHeldChipUnheard, "chip 04A2241A2B6080 never answered"),
       "The reader could not hear this vial's chip when it checked for stacked chips, so nothing was written. Lift "
       "the vial off the reader and place it again."},
      {base::Error(nfc::ErrForeignChip, "chip reads \"https://x/\""), "That chip is not an Corvane tag."},
      {base::Error(nfc::ErrNoURIRecord), "That chip is blank: it carries no Corvane serial."},
      {base::Error(nfc::ErrNoReader).Wrap("connect"),
       "No NFC reader was found. Plug the ACR1252U (or the ACR122U) into a USB port, then scan the label again."},
      {base::Error(nfc::ErrNoChip), "No chip was placed on the reader for this fill."},
      {base::Error(nfc::ErrChipRemoved),
       "The chip lost contact before the write finished. Lay the next chip flat and hold it still."},
      {base::Error(nfc::ErrChipChanged), "A different chip landed on the reader part way through the write."},
      {base::Error(nfc::ErrVerifyMismatch),
       "The chip did not read back what was written to it. Put that chip in the bin."},
      {base::Error(nfc::ErrCapacity), "The address is too long for this chip."},
      {base::Error(base::ErrCanceled).Wrap("wait for chip"), "The station is shutting down."},
      {base::Error(nfc::ErrUnexpectedResponse), "The chip write did not finish."},
      {base::Error::Msg("nfc: no chip on the reader"), "The chip write did not finish."},  // kinds, not texts
      // The first row found in the chain wins.
      {base::Error(nfc::ErrChipRemoved).With(nfc::ErrMultipleChips),
       "This vial answers as two chips, which usually means a new label went on over an old one. A patient's phone "
       "could read either chip, so nothing was written and nothing was linked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(uiMessage(c.err), c.want);
  }
}

TEST(ScreenMessages, ClaimErrors) {
  EXPECT_EQ(uiClaimMessage(base::Error(serials::ErrKeyRejected).Wrap("claim")),
            "The cloud would not accept this station's key, so no serial could be assigned. Ask the pharmacist to "
            "check api_key in pellion-agent.json.");
  EXPECT_EQ(uiClaimMessage(base::Error(serials::ErrBlockExhausted)),
            "This station has run out of serials to write. Get it back online, or refill serial_block in "
            "pellion-agent.json.");
  // An error of no known kind gets the general sentence, and its own text is not shown to the
  // operator.
  EXPECT_EQ(uiClaimMessage(base::Error::Msg("no answer")),
            "No serial could be assigned for this fill, so nothing was written. Scan the label again.");
}

TEST(ScreenMessages, ChipUIDs) {
  // No error at all is a valid argument and gives an empty list.
  EXPECT_TRUE(uiChipUIDs(std::nullopt).empty());
  base::Error five(nfc::ErrMultipleChips,
                   "5 chips (04A2241A2B6080, 05A2241A2B6080, 06A2241A2B6080, 07A2241A2B6080, 08A2241A2B6080)");
  // At most four UIDs are returned, in the order of the message. Five go in, and the one starting
  // with 08 is dropped.
  EXPECT_EQ(uiChipUIDs(five),
            (std::vector<std::string>{"04A2241A2B6080", "05A2241A2B6080", "06A2241A2B6080", "07A2241A2B6080"}));
  base::Error mixed = base::Error::Msg("chips 04a2241a2b6080, 1234567, ABCDEF01 and X04A2241A2B6080Y");
  // UIDs are picked out of the message text, whatever the error's kind. The first candidate is in
  // lower case, the second has just seven digits, and the last is glued to the letters X and Y, so
  // ABCDEF01 alone passes as a whole word of upper-case hex.
  EXPECT_EQ(uiChipUIDs(mixed), std::vector<std::string>{"ABCDEF01"});
}

TEST(ScreenSettings, ReaderName) {
  using Listing = base::Expected<std::vector<std::string>>;
  const Listing two{
      std::vector<std::string>{"ACS ACR1252 Dual Reader PICC 00 00", "ACS ACR1252 Dual Reader SAM 00 01"}};
  const Listing none{std::vector<std::string>{}};
  // A listing that failed must read the same as an empty one: the rows below expect identical
  // words for both.
  const Listing failed = base::Fail(nfc::ErrNoReader);
  struct Case {
    const Listing* readers;
    const char* hint;
    const char* want;
  };
  // An empty hint takes the first reader listed. "Dual" fits both names and again the first wins,
  // while "SAM" fits the second alone. A hint that matches nothing is shown back with a note, so a
  // misspelt setting can be spotted on the screen.
  const Case cases[] = {
      {&two, "", "ACS ACR1252 Dual Reader PICC 00 00"},
      {&two, "Dual", "ACS ACR1252 Dual Reader PICC 00 00"},
      {&two, "SAM", "ACS ACR1252 Dual Reader SAM 00 01"},
      {&two, "acr1252", "acr1252 (not found right now)"},  // the hint is matched as written
      {&none, "", "none found"},
      {&none, "ACR122", "ACR122 (not found right now)"},
      {&failed, "", "none found"},
      {&failed, "ACR122", "ACR122 (not found right now)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(readerNameFrom(*c.readers, c.hint), c.want);
  }
}

TEST(ScreenSettings, StaticSettings) {
  ReaderFlags flags;
  // A serial port wins over the simulation flag: with both given, the scanner line names the port
  // and its speed.
  auto port =
      stationSettings("/etc/pellion-agent.json", "http://localhost:8080", "/dev/ttyACM0", 115200, true, "", flags);
  EXPECT_EQ(port.endpoint, "http://localhost:8080");
  EXPECT_EQ(port.scanner, "/dev/ttyACM0 at 115200 baud");
  EXPECT_EQ(port.config_file, "/etc/pellion-agent.json");
  EXPECT_TRUE(port.editable);
  // The name depends on the readers of the machine running the test, so it is just required not to
  // be blank. Even with no reader there are words to show, such as "none found".
  EXPECT_FALSE(port.reader.empty());
  // With no port the speed of 9600 is not shown, and the simulation flag decides between the two
  // keyboard texts. An empty config path leaves no file to save to, so the settings cannot be
  // edited.
  auto sim = stationSettings("", "e", "", 9600, true, "", flags);
  EXPECT_EQ(sim.scanner, "keyboard wedge (--sim)");
  EXPECT_FALSE(sim.editable);
  EXPECT_EQ(stationSettings("", "e", "", 9600, false, "", flags).scanner, "keyboard wedge");
}

TEST(ScreenLifecycle, ListenAddress) {
  EXPECT_EQ(uiListenAddress(0), "127.0.0.1:8478");
  // A negative port is treated like 0 and gives the default. The host is the loopback address in
  // each case, so the page is not offered to other machines.
  EXPECT_EQ(uiListenAddress(-3), "127.0.0.1:8478");
  EXPECT_EQ(uiListenAddress(9123), "127.0.0.1:9123");
}

// A port nothing listens on right now.
int freePort() {
  station::ServerOptions o;
  // Port 0 asks the operating system to pick a free port. The server must be started before Addr()
  // can tell which one it got.
  o.addr = "127.0.0.1:0";
  auto s = station::New(o);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s->Start().has_value());
  std::string addr = s->Addr();
  (void)s->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

TEST(ScreenLifecycle, StartAndStop) {
  // Set up before the server starts, so that the start line checked below is caught.
  LogLines log;
  // A real number is needed up front: uiListenAddress turns 0 into the fixed 8478, so the options
  // cannot ask for a free port that way.
  int port = freePort();
  StationUIOptions o;
  o.port = port;
  o.version = "0.10.1";
  o.station = "bench-2";
  o.flow = station::RunFlow::TwoScan;
  o.arm_by = station::ArmBy::Scan;
  o.settings.endpoint = "http://localhost:8080";
  auto started = startStationUI(o);
  ASSERT_TRUE(started.has_value());
  // Held in an optional so that the screen can be destroyed in the middle of the test and the port
  // tried again afterwards.
  std::optional<agent::Screen> screen;
  screen.emplace(*started);
  ASSERT_TRUE(screen->Shown());
  station::Server& ui = screen->server();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(ui.URL(), url);
  EXPECT_EQ(log.With("[ui] station UI on " + url + " (pop-up card: " + url + "mini)").size(), 1u);

  // The page's event stream: the settings carry the port and the reasons.
  httplib::Client http("127.0.0.1", port);
  std::string stream;
  // The event stream does not end by itself, so returning false from the receiver is what stops
  // the request. The search runs over all the text so far, because a chunk may end in the middle
  // of the marker. The result of Get is left unread, since a request cancelled this way counts as
  // failed.
  http.Get("/events", [&](const char* data, size_t n) {
    stream.append(data, n);
    return stream.find("\"type\":\"stats\"") == std::string::npos;  // up to the end of the snapshot
  });
  EXPECT_NE(stream.find("\"ui_port\":" + std::to_string(port)), std::string::npos);
  EXPECT_NE(stream.find("{\"code\":\"other\",\"label\":\"other (note it in the pharmacy log)\"}"), std::string::npos);

  // A second server on the same port fails and is reported unchanged.
  auto again = startStationUI(o);
  ASSERT_FALSE(again.has_value());
  // Just the start of the message is compared, as the system's reason for the failure may follow
  // it and differs between platforms.
  EXPECT_TRUE(again.error().message().starts_with("station: listen on 127.0.0.1:" + std::to_string(port)));

  screen.reset();               // the screen closes its server
  // With no connection httplib returns a result that tests false, while any HTTP answer, even an
  // error status, would test true.
  EXPECT_FALSE(http.Get("/"));  // nothing listens any more
}

}  // namespace
}  // namespace agent
