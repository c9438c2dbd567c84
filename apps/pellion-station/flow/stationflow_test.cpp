/*
 * Exercises the flow through a rig that records its screens and log lines. The run loop works on
 * another thread, so most tests wait for a record or a log line before they assert, and check that
 * something did not happen only after a later event shows the loop has passed that point. Tests
 * that never start the loop see just what the calls themselves do. Each rig starts with empty
 * records, which is why exact counts can be checked.
 */
#include "flow/stationflow.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "flow/flow_rig_test_util.h"
#include "flow/health.h"
#include "nfc/memory_transport.h"
#include "serialcode/serialcode.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::kFill;
using testing::LogLines;
using testing::Reader;
using testing::Rig;
using testing::Screen;
using testing::tagOn;
using testing::validSerial;

// Turns off only the reader, which sends release and batch modes down their refusal paths.
Rig::Options noReader() {
  Rig::Options o;
  o.reader = false;
  return o;
}

// Both requests are made before the loop starts, so there is no race: Fill has already replaced
// Release in the single slot when the loop first looks. Had Release run on this readerless
// station, it would have left a refusal card and a [skip] line.
TEST(StationFlow, OnlyTheNewestOfTwoWaitingRequestsRuns) {
  Rig rig(noReader());
  rig.flow->EnterMode(station::WorkMode::Release, "");
  rig.flow->EnterMode(station::WorkMode::Fill, "");
  rig.Start();
  auto off = rig.AwaitVial(station::VialStep::Off);
  ASSERT_TRUE(off);
  EXPECT_TRUE(rig.screen.records.Of<station::Vial>().size() == 1);  // no refusal before it
  EXPECT_TRUE(rig.log.With("[skip]").empty());
  // idle shows the ready fill card.
  EXPECT_EQ(rig.screen.records.Of<station::State>().back().state, station::FillState::Ready);
}

// Follows the refusal through both its steps: the sticky card, then the request for Fill that
// makes the loop run idle and take the card off.
TEST(StationFlow, ReleaseWithoutAReaderIsRefusedAndTheStationFillsAgain) {
  Rig rig(noReader());
  rig.Start();
  rig.Mode("release");
  auto result = rig.AwaitVial(station::VialStep::Result);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->sticky);
  EXPECT_EQ(result->tone, station::Tone::Bad);
  EXPECT_EQ(result->title, "This station has no chip reader");
  EXPECT_EQ(result->message,
            "Release & Void reads the chip on the vial in your hand, and this station has no reader. Use \"Release / "
            "void a vial\" on the Fill Station screen and scan the code printed on the vial's sticker. Nothing was "
            "changed.");
  // The Off card comes from idle, so seeing it proves that the loop has taken the Fill request.
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Off));
  EXPECT_EQ(rig.screen.server.WorkMode(), station::WorkMode::Fill);
  // Exactly one line: the refusal ends the mode and the loop does not try it again.
  EXPECT_EQ(rig.log.With("[skip] Release & Void reads the chip").size(), 1u);
}

TEST(StationFlow, BatchWithoutAReaderIsRefusedAndTheStationFillsAgain) {
  Rig rig(noReader());
  rig.Start();
  rig.Mode("batch_void", "expired");
  // Only the refusal's text matters here, so a batch record without a message is passed over.
  auto batch = rig.screen.records.Await<station::Batch>([](const station::Batch& b) { return !b.message.empty(); });
  ASSERT_TRUE(batch);
  // refuseBatchScreen sets nothing but the message, so running keeps its default and the page
  // shows no batch under way.
  EXPECT_FALSE(batch->running);
  EXPECT_EQ(batch->message,
            "A batch void reads every chip in the tray, and this station has no reader. Release the vials one at a "
            "time with \"Release / void a vial\" on the Fill Station screen, scanning each sticker's code.");
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Off));
  EXPECT_EQ(rig.screen.server.WorkMode(), station::WorkMode::Fill);
  EXPECT_TRUE(rig.log.Await("[skip] batch void needs a chip reader, and this station has none"));
}

// Takes one vial through a whole release session: the waiting card, the read, a result that
// outlasts the lifted vial, a next that clears it, and the change back to filling.
TEST(StationFlow, ReleaseSessionReadsTheVialOnTheReader) {
  Rig rig;
  const std::string serial = validSerial("K7M2P9Q");
  rig.Chip(serial);
  rig.Start();
  rig.Mode("release");
  ASSERT_TRUE(rig.log.Await("[start] release mode on: place a vial on the reader"));
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Waiting));
  // The chip is on the reader from the start, so the result may already have been recorded; the
  // waiting card is looked for at the front, not the back.
  auto waiting = rig.screen.records.Of<station::Vial>().front();
  EXPECT_EQ(waiting.title, "Place the vial on the reader");
  EXPECT_EQ(waiting.message,
            "Lay it flat and hold it still. The station reads the serial off the chip and shows you what it is linked "
            "to before anything is changed.");
  ASSERT_TRUE(rig.log.Await("[chip] serial=" + serial));
  auto result = rig.AwaitVial(station::VialStep::Result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->serial, serial);
  EXPECT_TRUE(result->sticky);
  EXPECT_EQ(rig.readers.readerHealth(), true);

  // Lifted: the sticky result stays until the operator presses next.
  rig.reader->Lift();
  // Twenty connects with no chip there give the session ample chance to replace the result, which
  // it must not do.
  ASSERT_TRUE(rig.reader->AwaitConnects(20));
  EXPECT_EQ(rig.screen.records.Of<station::Vial>().back().step, station::VialStep::Result);
  // Only a "next" sent for this result clears it.
  for (const std::string& stray : {std::string(), validSerial("K7M2P9R")}) {
    // A stray next is still answered with success; it is only ignored and logged. A late press
    // meant for an earlier card therefore cannot wipe a result the operator has not read.
    ASSERT_TRUE(rig.flow->Vial({station::Act::Next, stray, ""}).has_value());
    EXPECT_TRUE(rig.log.Await("[skip] next for \"" + stray + "\" ignored: the screen shows result \"" + serial + "\""));
  }
  EXPECT_EQ(rig.screen.records.Of<station::Vial>().back().step, station::VialStep::Result);
  ASSERT_TRUE(rig.flow->Vial({station::Act::Next, serial, ""}).has_value());
  // The second waiting card is the one to wait for, since the first was shown when the session
  // began.
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Waiting, 2));

  rig.Mode("fill");
  ASSERT_TRUE(rig.log.Await("[stop] release mode off"));
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Off));
}

// Each chip here must end in a sticky, bad-toned result and one refusal line, and none may get as
// far as the line that logs an accepted serial.
TEST(StationFlow, ChipsThatCannotBeUsedAreRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    // Puts the chip in place before the loop starts, so the session's first read already finds it.
    std::function<void(Rig&)> setup;
    const char* title;
    std::string message;
    // The start of the log line, which must turn up exactly once.
    const char* log;
  };
  // Ends in a check character that is sure to be wrong: Z, or Y should Z be the right one. As
  // K7M2P9QX is a valid code, the chip gets K7M2P9QZ.
  const std::string bad = validSerial("K7M2P9Q") == "K7M2P9QZ" ? "K7M2P9QY" : "K7M2P9QZ";
  const Case cases[] = {
      {"blank chip", [](Rig&) {}, "That chip could not be read",
       "That chip is blank: it carries no Corvane serial. Nothing was changed.", "[chip] REFUSED: "},
      {"another system's URL", [](Rig& r) { r.Chip("K7M2P9QX", "https://example.com/t/"); },
       "That chip could not be read", "That chip is not an Corvane tag. Nothing was changed.", "[chip] REFUSED: "},
      {"a serial that fails its check", [&](Rig& r) { r.Chip(bad); }, "That chip did not read cleanly",
       "It read as \"" + bad +
           "\", which is not an Corvane serial. Lift the vial, wipe the chip and the reader, and place it again. "
           "Nothing was changed.",
       "[chip] REFUSED unreadable serial \""},
      {"a label stuck over an old one",
       [](Rig& r) {
         // The serial itself is valid, so only the second chip can be the cause of the refusal.
         r.Chip(validSerial("K7M2P9Q"));
         r.reader->mem->Update([](nfc::MemoryTransport& m) { m.Targets = 2; });
       },
       "Two chips detected, remove the old label",
       "This vial answers as two chips, which usually means a new label went on over an old one. A patient's phone "
       "could read either chip, so nothing was written and nothing was linked. Nothing was changed.",
       "[chip] REFUSED: nfc: more than one NFC chip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each case keeps the counts below from picking up lines of the case before.
    Rig rig;
    c.setup(rig);
    rig.Start();
    rig.Mode("release");
    auto result = rig.AwaitVial(station::VialStep::Result);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->title, c.title);
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(result->tone, station::Tone::Bad);
    EXPECT_TRUE(result->sticky);
    EXPECT_EQ(rig.log.With(c.log).size(), 1u);
    EXPECT_TRUE(rig.log.With("[chip] serial=").empty());
  }
}

// The session goes on trying a reader that fails, but speaks up only when the kind of trouble
// changes. The test goes through two kinds of failure and then a recovery.
TEST(StationFlow, AFailingReaderIsReportedOncePerKindAndRetried) {
  Rig rig;
  rig.readers.noteReaderExpected(true);
  rig.reader->Fail(base::Error(nfc::ErrNoReader));
  rig.Start();
  rig.Mode("release");
  ASSERT_TRUE(rig.reader->AwaitConnects(6));  // six tries, one report
  // Both failures carry this title, so the second one is awaited as the second match and told
  // apart by its message.
  auto isDown = [](const station::Vial& v) { return v.title == "The reader is not answering"; };
  auto down = rig.screen.records.Await<station::Vial>(isDown);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message,
            "No NFC reader was found. Plug the ACR1252U (or the ACR122U) into a USB port, then scan the label again.");
  EXPECT_TRUE(down->sticky);
  EXPECT_EQ(rig.log.With("[chip] reader: nfc: no PC/SC reader found").size(), 1u);
  // The trouble shows in the health flag as well as on the card, and the flag must turn back once
  // the reader answers.
  EXPECT_EQ(rig.readers.readerHealth(), false);

  // Another kind of trouble is reported again.
  rig.reader->Fail(base::Error::Msg("pcsc: 0x80100068: the card was reset"));
  ASSERT_TRUE(rig.reader->AwaitConnects(4));
  ASSERT_TRUE(rig.screen.records.Await<station::Vial>(isDown, 2));
  EXPECT_EQ(rig.log.With("[chip] reader: ").size(), 2u);
  // This error is none of the known reader errors, so the card falls back to a general sentence
  // while the log still gets its line.
  EXPECT_EQ(rig.screen.records.Of<station::Vial>().back().message, "The chip write did not finish.");

  // The reader is back with a chip on it.
  rig.reader->Fail(std::nullopt);
  // The rig's chip was never given a serial, so a working reader reports it as unreadable. That
  // card shows the session got through to the chip without a new mode request.
  ASSERT_TRUE(rig.screen.records.Await<station::Vial>(
      [](const station::Vial& v) { return v.title == "That chip could not be read"; }));
  EXPECT_EQ(rig.readers.readerHealth(), true);
  EXPECT_EQ(rig.log.With("[chip] reader: ").size(), 2u);
  EXPECT_EQ(rig.screen.records.Of<station::Vial>().size(), 4u);  // waiting, two reports, the chip: none per retry
}

// Changing the mode cancels the session's context, and that alone has to end the wait for a chip.
TEST(StationFlow, AModeChangeEndsAWaitForAChipAtOnce) {
  Rig::Options o;
  o.timings.wait = std::chrono::hours(1);  // only the cancellation can end it
  Rig rig(o);
  // With a vial on the reader the session would move on to a result and never be left waiting.
  rig.reader->Lift();
  rig.Start();
  rig.Mode("release");
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Waiting));
  // Two connects show that the session has gone on from its first card to the reader before the
  // mode changes.
  ASSERT_TRUE(rig.reader->AwaitConnects(2));
  rig.Mode("fill");
  ASSERT_TRUE(rig.log.Await("[stop] release mode off"));
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Off));
}

// Goes through the checks in Vial one by one. Some rows break two rules at once, and the error
// they expect fixes which check comes first.
TEST(StationFlow, DecisionsAreCheckedBeforeTheyAreQueued) {
  const char* kNotASerial = "That is not the serial of a vial on this station, so nothing was changed.";
  // The decision as the page sends it; the act's text is parsed as the
  // station server decodes it.
  struct Sent {
    const char* act;
    std::string serial;
    std::string reason;
  };
  struct Case {
    Sent action;
    // Compared as a whole, since this is the sentence the operator gets to read.
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {{"void", "", "nonsense"}, "Pick why this vial is coming back first."},  // the reason is checked first
      {{"relink", "K7M2P9QX", ""}, "Pick why this vial is coming back first."},
      {{"release", "  \t", "other"}, "The station has no vial on the reader to act on."},
      {{"release", "K7M2P9QX", "other"}, ""},
      {{"cancel", "", ""}, ""},
      {{"next", "", ""}, ""},
      {{"dance", "K7M2P9QX", "other"}, "That is not something this screen can do."},
      // A serial is the station's own form of a valid code, or nothing: a
      // line break, another spelling, a wrong check character or white space
      // never reaches a decision or a log line.
      {{"release", "K7M2P9QX\n2026-01-01 00:00:00 [release] ok serial=K7M2P9QX", "other"}, kNotASerial},
      {{"void", "k7m2p9qx", "other"}, kNotASerial},
      {{"void", "K7M2P9QA", "other"}, kNotASerial},
      {{"relink", " K7M2P9QX", "other"}, kNotASerial},
      {{"cancel", "K7M2P9QX\r\n[skip] forged", ""}, kNotASerial},
      {{"cancel", "K7M2P9QX", ""}, ""},
      {{"next", "K7M2P9QX\n", ""}, kNotASerial},
      {{"next", "K7M2P9QX", ""}, ""},
  };
  // The loop is never started, so an accepted decision just sits in its slot until the next one
  // replaces it, and one rig can serve all the rows.
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.act);
    // An act that ParseAct does not know, such as "dance", arrives as Act::Unknown and is refused
    // even with a good serial and reason.
    auto st = rig.flow->Vial({station::ParseAct(c.action.act), c.action.serial, c.action.reason});
    if (c.error[0] == '\0') {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// A next is accepted when there is no result to clear, but it must not put up a card of its own.
TEST(StationFlow, NextWithNoResultOnTheScreenShowsNothing) {
  Rig rig;  // not started: the screens come from the calls themselves
  ASSERT_TRUE(rig.flow->Vial({station::Act::Next, "", ""}).has_value());
  EXPECT_TRUE(rig.screen.records.Of<station::Vial>().empty());
  // The request stays untaken because no loop runs, so any card recorded after this could only
  // have come from the next.
  rig.Mode("release");
  ASSERT_TRUE(rig.flow->Vial({station::Act::Next, "", ""}).has_value());
  EXPECT_TRUE(rig.screen.records.Of<station::Vial>().empty());
}

// Covers which scans the flow takes and which it leaves to the caller, first unarmed, then armed.
// The scan that is taken comes last because it ends the arming the others depend on.
TEST(StationFlow, ScansWhileArmed) {
  Rig rig(noReader());
  rig.Start();
  const std::string serial = validSerial("K7M2P9Q");
  // Not armed: nothing is taken.
  EXPECT_FALSE(armedScan(*rig.screen.publisher, rig.flow.get(), classify::Kind::Serial, serial, std::nullopt));
  EXPECT_FALSE(armedScan(*rig.screen.publisher, rig.flow.get(), classify::Kind::Fill, "", kFill));
  // OfferSerial is also called directly, since it has to check the arming itself and not rely on
  // armedScan.
  EXPECT_FALSE(rig.flow->OfferSerial(serial));

  ASSERT_TRUE(rig.screen.server.Arm().has_value());
  ASSERT_EQ(rig.screen.server.WorkMode(), station::WorkMode::VoidTap);
  EXPECT_FALSE(armedScan(*rig.screen.publisher, rig.flow.get(), classify::Kind::Unknown, "", std::nullopt));
  // Without a taker there is nowhere to hand the serial, so the scan is left to the caller even
  // though the station is armed.
  EXPECT_FALSE(armedScan(*rig.screen.publisher, nullptr, classify::Kind::Serial, serial, std::nullopt));

  // A fill label is held off and the station stays armed.
  EXPECT_TRUE(armedScan(*rig.screen.publisher, rig.flow.get(), classify::Kind::Fill, "", kFill));
  // armedScan publishes the held-off card on this thread, so it can be read at once without
  // waiting.
  auto held = rig.screen.records.Of<station::State>().back();
  EXPECT_EQ(held.state, station::FillState::HeldOff);
  EXPECT_EQ(held.rx, "RX4471");
  EXPECT_EQ(held.message,
            "This station is armed to release the next vial it is shown, so the fill label was not taken. No serial "
            "was used and no chip was written. Scan the code on the vial you meant to release, or press Cancel, then "
            "scan the label again.");
  EXPECT_EQ(rig.log.With("[skip] fill rx=RX4471 not taken: the station is armed to release a vial").size(), 1u);
  // Holding off a label must not use up the arming, or the operator would have to arm the station
  // again before scanning the vial.
  EXPECT_EQ(rig.screen.records.Of<station::ArmState>().back().step, station::ArmStep::Armed);

  // The sticker's serial goes to the armed session; this station has no
  // cloud to release it with, which it says, and the station fills again.
  EXPECT_TRUE(armedScan(*rig.screen.publisher, rig.flow.get(), classify::Kind::Serial, serial, std::nullopt));
  // The serial is only queued by the scan; the session on the loop's thread works out the result,
  // so this has to wait.
  auto finished = rig.screen.records.Await<station::ArmState>(
      [](const station::ArmState& a) { return a.step == station::ArmStep::Result; });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->serial, serial);
  EXPECT_EQ(finished->tone, station::Tone::Bad);
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Off));
  EXPECT_EQ(rig.screen.server.WorkMode(), station::WorkMode::Fill);
}

TEST(StationFlow, OfferFillWithoutARelinkWaiting) {
  Rig rig;
  // No session has set slots_.relink, so the label is refused and stays with the scan loop for an
  // ordinary fill.
  EXPECT_FALSE(rig.flow->OfferFill(kFill));
}

// The callback replaces itself while it runs, which works only if the flow has let go of its lock
// before calling it.
TEST(StationFlow, PairingForgetIsCalledOutsideTheLock) {
  Rig rig;
  std::vector<std::string> forgotten;
  rig.flow->forgetPaired("K7M2P9QX");  // none set: nothing happens
  rig.flow->usePairing([&](const std::string& s) {
    forgotten.push_back(s);
    rig.flow->usePairing(nullptr);  // would deadlock if called under the flow's lock
  });
  rig.flow->forgetPaired("K7M2P9QX");
  rig.flow->forgetPaired("K7M2P9QY");
  // Only the first serial is listed: by the second call the callback had removed itself.
  EXPECT_EQ(forgotten, std::vector<std::string>{"K7M2P9QX"});
}

// Both refusals come back from Unlink itself, before any task starts.
TEST(StationFlow, UnlinkRefusals) {
  {
    Rig rig;
    auto st = rig.flow->Unlink("K7M2P9QX");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "This station is not connected to the cloud, so nothing was changed.");
  }
  // A client is needed only to get past the first check. The empty serial is refused next, so
  // neither the address nor the queue file is used.
  auto client = binding::NewClient("http://127.0.0.1:9", "", "0.10.1", "unused-queue.jsonl");
  ASSERT_TRUE(client.has_value());
  Rig::Options o;
  o.client = std::shared_ptr<binding::Client>(std::move(*client));
  Rig rig(o);
  auto empty = rig.flow->Unlink("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "That vial has no serial on this station, so there is nothing to release.");
}

// A cloud on loopback whose release answer each case chooses; 0 = nobody
// listens.
TEST(StationFlow, UnlinkOutcomes) {
  struct Case {
    const char* name;
    // The HTTP status the cloud answers with. Zero also means that no server is started for the
    // case.
    int status;
    bool queue_writable;
    station::LinkState state;
    std::string note;
    std::string log_line;
    // True only where the cloud no longer holds the link. A 404 counts, as there is nothing left
    // to undo; a queued unlink does not, because the chip still opens the old directions.
    bool forgotten;
  } cases[] = {
      {"released", 200, true, station::LinkState::Unlinked, "", "[unlink] ok serial={} reason=other (recent links)",
       true},
      {"not bound", 404, true, station::LinkState::Unlinked, "", "[unlink] ok serial={} reason=other (recent links)",
       true},
      {"key rejected", 401, true, station::LinkState::UnlinkFailed,
       "The cloud would not accept this station's key, so nothing was changed. Ask the pharmacist to check api_key.",
       "[auth] API key rejected on unlink serial={} — check pellion-agent.json (NOT queued): ", false},
      {"service error", 503, true, station::LinkState::UnlinkFailed,
       "Saved on this station, not sent yet: until the cloud has it, this chip still opens the old directions. Do "
       "not hand the vial to a patient.",
       "[queue] offline unlink serial={}: ", false},
      {"unreachable", 0, true, station::LinkState::UnlinkFailed,
       "Saved on this station, not sent yet: until the cloud has it, this chip still opens the old directions. Do "
       "not hand the vial to a patient.",
       "[queue] offline unlink serial={}: ", false},
      // Neither sent nor saved: told as a failure, not as "saved".
      {"queue not writable", 0, false, station::LinkState::UnlinkFailed,
       "That did not go through, and nothing was changed. Try again.", "[unlink] FAILED serial={}: ", false},
  };
  const std::string serial = validSerial("K7M2P9Q");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Server cloud;
    cloud.set_keep_alive_max_count(1);  // so stop() need not wait out a kept-alive connection
    // Atomic because the handler counts on a server thread while the test reads it from this one.
    std::atomic<int> deletes = 0;
    cloud.Delete("/api/bindings", [&](const httplib::Request& req, httplib::Response& res) {
      ++deletes;
      EXPECT_EQ(req.get_param_value("reason"), "other");
      res.status = c.status;
      res.set_content("{}", "application/json");
    });
    int port = c.status ? cloud.bind_to_any_port("127.0.0.1") : 9;
    std::thread serving;
    if (c.status) serving = std::thread([&] { cloud.listen_after_bind(); });  // bound: connections wait

    // The process id and the row's index keep the folders apart, so tests running side by side do
    // not share a queue file.
    auto dir = std::filesystem::temp_directory_path() /
               ("pellion-flow-unlink-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases));
    std::filesystem::remove_all(dir);
    // Opening a folder for writing fails whatever rights the test runs with, which taking away
    // file permissions would not ensure.
    std::filesystem::create_directories(dir / "queue.jsonl");  // a folder where the file should be
    auto queue = c.queue_writable ? dir / "pending.jsonl" : dir / "queue.jsonl";
    auto client = binding::NewClient("http://127.0.0.1:" + std::to_string(port), "key", "0.10.1", queue.string());
    ASSERT_TRUE(client.has_value());
    Rig::Options o;
    o.client = std::shared_ptr<binding::Client>(std::move(*client));
    {
      // The inner scope ends the flow, and with it the unlink task, before the server is stopped
      // and the folder removed.
      Rig rig(o);
      std::vector<std::string> forgotten;
      // The callback runs on the unlink's task, so the list is guarded on both sides.
      std::mutex mu;
      rig.flow->usePairing([&](const std::string& s) {
        std::lock_guard lock(mu);
        forgotten.push_back(s);
      });
      rig.screen.publisher->uiSubmitted(binding::Outcome::Posted, 0, serial, kFill);  // a recent link
      ASSERT_TRUE(rig.flow->Unlink(serial).has_value());
      // The row begins as Linked, so the first record with another state carries the outcome.
      auto links = rig.screen.records.Await<station::Links>(
          [](const station::Links& l) { return !l.rows.empty() && l.rows[0].state != station::LinkState::Linked; });
      ASSERT_TRUE(links);
      EXPECT_EQ(links->rows[0].state, c.state);
      EXPECT_EQ(links->rows[0].note, c.note);
      // The table holds the line with a {} in place of the serial. Where the line ends in a colon,
      // the error text that follows is left unchecked.
      std::string line = c.log_line;
      line.replace(line.find("{}"), 2, serial);
      EXPECT_TRUE(rig.log.Await(line)) << ::testing::PrintToString(rig.log.Lines());
      std::lock_guard lock(mu);
      EXPECT_EQ(forgotten, c.forgotten ? std::vector<std::string>{serial} : std::vector<std::string>{});
    }
    // Each unlink sends one request, even after a 503. The flow has ended by now, so its task can
    // add no more.
    if (c.status) {
      EXPECT_EQ(deletes.load(), 1);
    }
    // The listening thread returns only once the server is stopped, so the join has to come
    // second.
    cloud.stop();
    if (serving.joinable()) serving.join();
    std::filesystem::remove_all(dir);
  }
}

// sleepCtx returns true after a full sleep and false when the context has ended. The hour would
// hang the test if the cancelled context were not noticed.
TEST(StationFlow, SleepCtx) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  EXPECT_TRUE(sleepCtx(ctx, 1ms));
  ctx.Cancel();
  EXPECT_FALSE(sleepCtx(ctx, std::chrono::hours(1)));
}

TEST(StationFlow, DestroyingTheFlowEndsItsRunLoop) {
  Rig rig;
  // Keeps the session waiting for a chip, so the flow is destroyed in the middle of a wait.
  rig.reader->Lift();
  rig.Start();
  rig.Mode("release");
  ASSERT_TRUE(rig.AwaitVial(station::VialStep::Waiting));
  // The server must let go of its controller before the flow behind it is destroyed.
  rig.controller.reset();
  rig.flow.reset();  // joins the run task, which was waiting for a chip
  // The log outlives the flow, and this line shows that the session wound down in the usual way.
  EXPECT_TRUE(rig.log.Await("[stop] release mode off"));
}

}  // namespace
}  // namespace agent
