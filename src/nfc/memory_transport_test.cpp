// The simulated reader, raw and through the Tag with each of its switches.
#include "nfc/memory_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "nfc/scripted_test.h"

namespace nfc {
namespace {

using testing::FastChecks;
using testing::H;
using testing::LogCapture;

const base::Context kBg = base::Context::Background();
// Given as the simulator's reader name, this string selects the behaviour the tests expect of an
// ACR1252: a stack check through a transparent session, and LED and buzzer APDUs after a write
// succeeds or is refused.
const std::string kACR1252 = "ACS ACR1252 1S CL Reader PICC 00 00";
// These two are compared with Signals() as whole APDUs, so a change to a single byte of the
// feedback the Tag sends fails every test that looks at it.
const Bytes kFailureFeedback = H("FF 00 40 54 04 05 01 01 01");
const Bytes kSuccessFeedback = H("FF 00 40 A8 04 01 01 02 01");

// Sends one APDU and folds both outcomes into a string, so a table can hold answers and failures
// in the same column. "error: " marks a failure of the transport itself. A status the card
// returned, good or bad, stays in the hex as its last two bytes.
std::string Tx(MemoryTransport& t, std::string_view apdu) {
  auto r = t.Transmit(kBg, H(apdu));
  if (!r) return "error: " + r.error().message();
  return SpacedHex(*r);
}

// The Tag and the test share one simulator, so a test can flip switches and read counters while
// the Tag uses it. New's result is dereferenced unchecked, which suits only a configuration known
// to be valid.
std::unique_ptr<Tag> TagOn(std::shared_ptr<MemoryTransport> sim) { return std::move(*New({.Transport = sim})); }

// Checks the simulator alone, byte for byte, with no Tag in between. The check bytes in the rows
// are XORs over the UID: 88^04^A2^24 = 0A for the first half, where 88 is the cascade tag, and
// 1A^2B^60^80 = D1 for the second.
TEST(MemoryTransport, RawAnswers) {
  auto sim = NewSimulatedReader();
  EXPECT_EQ(Tx(*sim, "FF CA 00 00 00"), "error: nfc: no chip on the reader");
  ASSERT_TRUE(sim->Connect(kBg));
  // The rows share one simulator and run in order, so moving one changes the answers after it. 90
  // 7F comes back because the row before stored 7F. The exchange with an empty 95 object answers
  // 6A 81 before the session is open and 67 00 once it is. The later frames walk one chip through
  // wake-up, both cascade levels, halt and a second wake-up.
  struct Case {
    std::string apdu, answer;
  } cases[] = {
      {"FF CA 00 00 00", "04 A2 24 1A 2B 60 80 90 00"},
      // UID0-2 and BCC0, UID3-6, BCC1 with the internal and lock bytes, CC.
      {"FF B0 00 00 10", "04 A2 24 0A 1A 2B 60 80 D1 48 00 00 E1 10 12 00 90 00"},
      {"FF B0 00 2B 10", "00 00 00 00 00 00 00 00 04 A2 24 0A 1A 2B 60 80 90 00"},  // 43, 44, 0, 1
      {"FF B0 00 00 04", "error: nfc: unexpected reader response: read Le 0x04, want 0x10"},
      {"FF 00 50 00 00", "90 FF"},
      {"FF 00 51 7F 00", "90 7F"},
      {"FF 00 50 00 00", "90 7F"},
      {"FF 00 40 A8 04 01 01 02 01", "90 00"},
      {"FF 00 00 00 04 D4 4A 02 00", "D5 4B 00 90 00"},
      {"FF 00 00 00 04 D4 32 01 00", "D5 33 90 00"},
      {"FF 00 00 00 05 D4 4A 02 00", "error: nfc: unexpected reader response: direct transmit Lc 5, 4 bytes follow"},
      {"FF 00 00 00 02 D5 4A",
       "error: nfc: unexpected reader response: direct transmit payload D5 4A is not a PN532 command"},
      {"FF 00 00 00 02 D4 60", "error: nfc: unexpected reader response: unsupported PN532 command 0x60"},
      {"FF CA 00", "error: nfc: unexpected reader response: APDU is 3 bytes"},
      {"00 A4 04 00 00", "error: nfc: unexpected reader response: CLA 0x00 is not 0xFF"},
      {"FF 84 00 00 00", "error: nfc: unexpected reader response: unsupported INS 0x84"},
      {"FF D6 00 04 03 01 02 03",
       "error: nfc: unexpected reader response: malformed write APDU FF D6 00 04 03 01 02 03"},
      {"FF D6 00 31 04 01 02 03 04", "90 00"},  // page 49 is page 4
      {"FF B0 00 04 10", "01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 00 90 00"},
      {"FF C2 00 01 02 95 00", "C0 03 01 6A 81 90 00"},  // exchange without a session
      {"FF C2 00 00 03 81 05 00", "error: nfc: unexpected reader response: data object 81 claims 5 bytes: 81 05 00"},
      {"FF C2 00 00 01 5F", "error: nfc: unexpected reader response: command data objects end inside a tag: 5F"},
      {"FF C2 00 07 00", "error: nfc: unexpected reader response: unsupported PC/SC 2.0 Part 3 function 07"},
      {"FF C2 00 00 02 81 00", "C0 03 00 90 00 90 00"},
      {"FF C2 00 02 04 8F 02 01 02", "C0 03 01 6A 81 90 00"},
      {"FF C2 00 02 04 8F 02 00 02", "C0 03 00 90 00 90 00"},
      {"FF C2 00 01 02 95 00", "C0 03 01 67 00 90 00"},
      {"FF C2 00 01 03 95 01 26", "C0 03 00 90 00 96 02 00 00 97 02 44 00 90 00"},
      {"FF C2 00 01 03 95 01 26", "C0 03 01 64 01 90 00"},  // nobody idle any more
      {"FF C2 00 01 04 95 02 93 20", "C0 03 00 90 00 96 02 00 00 97 05 88 04 A2 24 0A 90 00"},
      {"FF C2 00 01 09 95 07 93 70 88 04 A2 24 0A", "C0 03 00 90 00 96 02 00 00 97 01 04 90 00"},
      {"FF C2 00 01 04 95 02 95 20", "C0 03 00 90 00 96 02 00 00 97 05 1A 2B 60 80 D1 90 00"},
      {"FF C2 00 01 09 95 07 95 70 1A 2B 60 80 00", "C0 03 01 64 01 90 00"},  // wrong BCC selects nobody
      {"FF C2 00 01 09 95 07 95 70 1A 2B 60 80 D1", "C0 03 00 90 00 96 02 00 00 97 01 00 90 00"},
      {"FF C2 00 01 04 93 02 50 00", "C0 03 01 64 01 90 00"},
      {"FF C2 00 01 03 95 01 52", "C0 03 00 90 00 96 02 00 00 97 02 44 00 90 00"},  // WUPA wakes the halted
      {"FF C2 00 01 04 93 02 11 22", "C0 03 01 64 01 90 00"},
      {"FF C2 00 01 04 95 02 11 22", "error: nfc: unexpected reader response: unsupported ISO 14443-3 frame 11 22"},
      {"FF C2 00 00 02 82 00", "C0 03 00 90 00 90 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tx(*sim, c.apdu), c.answer) << c.apdu;
  // Of all the rows, only the LED and buzzer one is kept as a signal. The write count is 1 because
  // the malformed write APDU, with three data bytes, is refused before it counts, while the write
  // to page 49 does count.
  EXPECT_EQ(sim->Signals(), std::vector<Bytes>{kSuccessFeedback});
  EXPECT_EQ(sim->Writes(), 1);
}

// After Connect the held chip stays silent in a sweep unless HeldVisibleInSweep is set, so three
// targets give two answers, with UIDs starting 05 and 06. The byte after D4 4A caps the list: with
// 01, the same three targets give one answer. A negative Targets empties the field and outranks
// the visibility switch.
TEST(MemoryTransport, ListPassiveTarget) {
  struct Case {
    int targets;
    bool visible;
    std::string data, answer;
  } cases[] = {
      {0, false, "D4 4A 02 00", "D5 4B 00 90 00"},
      {2, false, "D4 4A 02 00", "D5 4B 01 01 00 44 00 07 05 A2 24 1A 2B 60 80 90 00"},
      {3, false, "D4 4A 02 00",
       "D5 4B 02 01 00 44 00 07 05 A2 24 1A 2B 60 80 02 00 44 00 07 06 A2 24 1A 2B 60 80 90 00"},
      {3, false, "D4 4A 01 00", "D5 4B 01 01 00 44 00 07 05 A2 24 1A 2B 60 80 90 00"},
      {0, true, "D4 4A 02 00", "D5 4B 01 01 00 44 00 07 04 A2 24 1A 2B 60 80 90 00"},
      {-1, true, "D4 4A 02 00", "D5 4B 00 90 00"},
  };
  for (const auto& c : cases) {
    auto sim = NewSimulatedReader();
    sim->Targets = c.targets;
    sim->HeldVisibleInSweep = c.visible;
    ASSERT_TRUE(sim->Connect(kBg));
    const Bytes data = H(c.data);
    // The length byte is computed from the data because the simulator rejects a direct transmit
    // whose Lc disagrees with the bytes that follow.
    EXPECT_EQ(Tx(*sim, fmt::format("FF 00 00 00 {:02X} {}", data.size(), c.data)), c.answer)
        << c.targets << " " << c.visible;
  }
}

// With both switches set the missing reader is reported first, and ErrNoChip shows only once
// NoReader is cleared. Connect and Reacquire keep the same order.
TEST(MemoryTransport, ConnectRefusalsAndReacquire) {
  auto sim = NewSimulatedReader();
  sim->NoReader = true;
  sim->NoCard = true;
  EXPECT_TRUE(sim->Connect(kBg).error().Is(ErrNoReader));
  EXPECT_TRUE(sim->Reacquire(kBg, Recovery::Reconnect).error().Is(ErrNoReader));
  sim->NoReader = false;
  EXPECT_TRUE(sim->Connect(kBg).error().Is(ErrNoChip));
  EXPECT_TRUE(sim->Reacquire(kBg, Recovery::Unpower).error().Is(ErrNoChip));
  sim->NoCard = false;
  ASSERT_TRUE(sim->Connect(kBg));
  ASSERT_TRUE(sim->Close());
  // Close ends the card session but not the simulator's life: APDUs fail until Connect or, as
  // here, Reacquire restores the session.
  EXPECT_EQ(Tx(*sim, "FF CA 00 00 00"), "error: nfc: no chip on the reader");
  ASSERT_TRUE(sim->Reacquire(kBg, Recovery::ResetCard));
  // The two refused Reacquire calls above leave no entry here. The list is expected to hold only
  // the step that got past NoReader and NoCard.
  EXPECT_EQ(sim->Recoveries(), std::vector<Recovery>{Recovery::ResetCard});
  // A read returns 16 bytes, so asking for page 3 brings the capability container and the blank
  // pages 4 to 6.
  EXPECT_EQ(Tx(*sim, "FF B0 00 03 10"), "E1 10 12 00 00 00 00 00 00 00 00 00 00 00 00 00 90 00");

  auto tag = TagOn(NewSimulatedReader());
  auto sim2 = NewSimulatedReader();
  sim2->NoReader = true;
  EXPECT_TRUE(TagOn(sim2)->WaitForCard(kBg, std::chrono::seconds(10)).error().Is(ErrNoReader));
}

// Runs each test once per reader model, with the reader name as the parameter. Expectations that
// differ between the models branch on IsACR1252.
class EachModel : public ::testing::TestWithParam<std::string> {
 protected:
  // The name must be set before a Tag is built on the simulator, so tests take their simulator
  // from here and pass it on to TagOn.
  std::shared_ptr<MemoryTransport> Sim() {
    auto sim = NewSimulatedReader();
    sim->Reader = GetParam();
    return sim;
  }
  bool IsACR1252() const { return GetParam() == kACR1252; }
  FastChecks fast_;
};

// The lambda supplies the test names because gtest accepts only letters, digits and underscores
// there, and the parameters are an empty string and one with spaces.
INSTANTIATE_TEST_SUITE_P(Readers, EachModel, ::testing::Values(std::string(""), kACR1252),
                         [](const auto& info) { return info.param.empty() ? "ACR122U" : "ACR1252U"; });

TEST_P(EachModel, WriteVerifiedThenReadSerial) {
  LogCapture logs;
  auto sim = Sim();
  auto tag = TagOn(sim);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://corvane.com/v/7KQ2M9XA");
  // The encoded message is 30 bytes, which takes eight 4-byte pages, the last one half used. Page
  // 3 already holds the capability container, so it costs no write.
  EXPECT_EQ(sim->Writes(), 8);
  // Reading after Close shows that the Tag opens a new session by itself and that the serial comes
  // from the chip's pages.
  ASSERT_TRUE(tag->Close());
  auto serial = tag->ReadSerial(kBg);
  ASSERT_TRUE(serial) << serial.error().message();
  EXPECT_EQ(*serial, "7KQ2M9XA");
  if (IsACR1252()) {
    EXPECT_EQ(sim->Signals(), std::vector<Bytes>{kSuccessFeedback});
    // The session proof reads the UID the chip stores in its pages 0-1.
    EXPECT_TRUE(logs.Has("single chip 04A2241A2B6080 confirmed")) << logs.All();
  } else {
    EXPECT_TRUE(sim->Signals().empty());
  }
  EXPECT_FALSE(logs.Has("UID disagreement")) << logs.All();
}

TEST_P(EachModel, BlankChipGetsItsCapabilityContainer) {
  auto sim = Sim();
  sim->SetPage(3, {0, 0, 0, 0});
  auto tag = TagOn(sim);
  ASSERT_TRUE(tag->WriteVerified(kBg, "7KQ2M9XA"));
  EXPECT_EQ(sim->ReadPage(3), (MemoryTransport::Page{0xE1, 0x10, 0x12, 0x00}));
  // One write for the capability container in page 3 plus the eight message pages.
  EXPECT_EQ(sim->Writes(), 9);
}

// Both models must refuse with the same error kind, but they find the second chip in different
// ways, so the messages differ.
TEST_P(EachModel, StackedChipsAreRefusedBeforeAnythingIsWrittenOrRead) {
  auto sim = Sim();
  sim->Targets = 2;
  auto tag = TagOn(sim);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrMultipleChips)) << url.error().message();
  EXPECT_EQ(sim->Writes(), 0);
  // The two chips answer the first cascade level with 88 04 A2 24 and 88 05 A2 24. Byte 0 is
  // equal, and 04 and 05 differ in their lowest bit, so the collision is at bit 8 * 1 + 0 = 8.
  if (IsACR1252()) {
    EXPECT_EQ(url.error().message(),
              "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and the ISO "
              "14443-3 anticollision cascade reported a collision at bit position 8 \u2014 two or more chips answered "
              "the same frame");
    EXPECT_EQ(sim->Signals(), std::vector<Bytes>{kFailureFeedback});
  } else {
    EXPECT_EQ(url.error().message(),
              "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and 1 chip "
              "(05A2241A2B6080) answered the field sweep");
  }
  // Reading is refused as well, since with two chips in the field the serial could belong to
  // either one.
  auto serial = tag->ReadSerial(kBg);
  ASSERT_FALSE(serial);
  EXPECT_TRUE(serial.error().Is(ErrMultipleChips));
}

TEST_P(EachModel, ChipLiftedMidWrite) {
  auto sim = Sim();
  // Writes 1 and 2 go through and the third fails, so pages 4 and 5 hold the first eight bytes of
  // the message and page 6 stays blank.
  sim->RemoveAfterWrites = 3;
  auto tag = TagOn(sim);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrChipRemoved)) << url.error().message();
  // Pages 4 and 5 were written and stay; 6 never was.
  EXPECT_EQ(sim->ReadPage(4), (MemoryTransport::Page{0x03, 0x1B, 0xD1, 0x01}));
  EXPECT_EQ(sim->ReadPage(5), (MemoryTransport::Page{0x17, 0x55, 0x04, 0x63}));
  EXPECT_EQ(sim->ReadPage(6), (MemoryTransport::Page{}));
  // The raw transport reports no chip until connected again; the Tag connects by itself.
  EXPECT_EQ(Tx(*sim, "FF CA 00 00 00"), "error: nfc: no chip on the reader");
  // Clearing the switch puts the chip back. The same Tag must recover from the half-written state
  // and write the whole message.
  sim->RemoveAfterWrites = 0;
  ASSERT_TRUE(tag->WriteVerified(kBg, "7KQ2M9XA"));
}

TEST_P(EachModel, NoFieldScanMeansNoStackCheck) {
  auto sim = Sim();
  // Both ways of looking for a second chip now answer 63 00. The write must stop there, because a
  // check that could not run does not show that the chip is alone.
  sim->NoFieldScan = true;
  auto tag = TagOn(sim);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrStackCheckUnsupported)) << url.error().message();
  EXPECT_EQ(sim->Writes(), 0);
}

TEST_P(EachModel, NoReaderNoChip) {
  auto sim = Sim();
  sim->NoCard = true;
  auto tag = TagOn(sim);
  EXPECT_TRUE(tag->WriteVerified(kBg, "7KQ2M9XA").error().Is(ErrNoChip));
  EXPECT_TRUE(tag->ReadSerial(kBg).error().Is(ErrNoChip));
  // A wait of zero still looks for a chip, and its error tells how long it waited.
  auto waited = tag->WaitForCard(kBg, base::Duration::zero());
  EXPECT_EQ(waited.error().message(), "nfc: no chip on the reader (waited 0s)");
  // NoCard is still set, so this also shows that the missing reader takes precedence when seen
  // through the Tag.
  sim->NoReader = true;
  EXPECT_TRUE(tag->ReadSerial(kBg).error().Is(ErrNoReader));
}

TEST_P(EachModel, BlankAndForeignChips) {
  auto sim = Sim();
  auto tag = TagOn(sim);
  // The user pages are all zero, which the decoder reads as a run of null TLVs up to the end: no
  // record, rather than a damaged one.
  EXPECT_TRUE(tag->ReadSerial(kBg).error().Is(ErrNoURIRecord));
  auto other = TagOn(sim);
  ASSERT_TRUE(tag->WriteVerified(kBg, "7KQ2M9XA"));
  // A second Tag on the same simulator expects another URL prefix, so the valid URL just written
  // counts as foreign to it.
  auto foreign = *New({.Transport = sim, .URLPrefix = "https://other.example/t/"});
  auto got = foreign->ReadSerial(kBg);
  EXPECT_TRUE(got.error().Is(ErrForeignChip));
  // Garbage in user memory.
  sim->SetPage(4, {0x03, 0x05, 0xC1, 0x01});
  EXPECT_TRUE(tag->ReadSerial(kBg).error().Is(ErrMalformedNDEF) || tag->ReadSerial(kBg).error().Is(ErrNoURIRecord));
}

// The sweep returns the held chip's own UID. That answer must not be counted as a second chip.
TEST(MemoryTransportACR122, HeldChipVisibleInTheSweepStillPasses) {
  FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->HeldVisibleInSweep = true;
  EXPECT_TRUE(TagOn(sim)->EnsureSingleChip(kBg));
}

// The RF reset never completes, so the held chip never answers a sweep:
// nothing proves it is alone and nothing is written.
TEST(MemoryTransportACR122, SessionDroppedByTheRFResetIsNoEvidence) {
  FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->DropSessionOnRFReset = true;
  auto tag = TagOn(sim);
  LogCapture logs;
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrHeldChipUnheard)) << url.error().message();
  EXPECT_TRUE(logs.Has("rf reset before re-sweep failed: nfc: no chip on the reader")) << logs.All();
  EXPECT_EQ(sim->Writes(), 0);
  EXPECT_TRUE(tag->UID(kBg));  // the session comes back all the same
}

TEST(MemoryTransportACR122, HeldChipAnswersTheSweepAfterAnRFReset) {
  auto sim = NewSimulatedReader();
  ASSERT_TRUE(sim->Connect(kBg));
  const std::string list = "FF 00 00 00 04 D4 4A 02 00";
  EXPECT_EQ(Tx(*sim, list), "D5 4B 00 90 00");
  EXPECT_EQ(Tx(*sim, "FF 00 00 00 04 D4 32 01 01"), "D5 33 90 00");  // on without off: nothing restarts
  EXPECT_EQ(Tx(*sim, list), "D5 4B 00 90 00");
  // Only off followed by on restarts the held chip, and it then answers exactly one sweep.
  EXPECT_EQ(Tx(*sim, "FF 00 00 00 04 D4 32 01 00"), "D5 33 90 00");
  EXPECT_EQ(Tx(*sim, "FF 00 00 00 04 D4 32 01 01"), "D5 33 90 00");
  EXPECT_EQ(Tx(*sim, list), "D5 4B 01 01 00 44 00 07 04 A2 24 1A 2B 60 80 90 00");
  EXPECT_EQ(Tx(*sim, list), "D5 4B 00 90 00");  // activated by the sweep, quiet again
}

// Both chips give the same first-level answer, 88 04 A2 24 0A, so no collision shows there. At
// level two they send 1A 2B 60 80 and 1A 2B 60 81: three equal bytes put the collision at bit 8 *
// 3 + 0 = 24, counted from the start of that level's answer.
TEST(MemoryTransportACR1252, StackedChipsSharingAPrefixCollideAtLevelTwo) {
  FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->Reader = kACR1252;
  sim->Targets = 2;
  sim->SameUIDPrefix = true;
  auto st = TagOn(sim)->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  // UID6 80 and 81 first differ in bit 0 of the level-2 answer's byte 3.
  EXPECT_NE(st.error().message().find("collision at bit position 24"), std::string::npos) << st.error().message();
}

// With the held chip silent, the other one answers alone and nothing collides. It is found only
// because its UID differs from the held chip's.
TEST(MemoryTransportACR1252, HeldChipSilentInTheSessionStillSeesTheOther) {
  FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->Reader = kACR1252;
  sim->Targets = 2;
  sim->HeldInvisibleInTransparent = true;
  auto st = TagOn(sim)->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and 1 chip "
            "(05A2241A2B6080) answered the field sweep");
}

// Here nobody answers the session. Silence must not pass for proof that the chip is alone, so the
// write is refused and the failure signalled.
TEST(MemoryTransportACR1252, HeldChipSilentInTheSessionIsNoEvidence) {
  FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->Reader = kACR1252;
  sim->HeldInvisibleInTransparent = true;
  auto tag = TagOn(sim);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrHeldChipUnheard)) << url.error().message();
  EXPECT_EQ(sim->Writes(), 0);
  EXPECT_EQ(sim->Signals(), std::vector<Bytes>{kFailureFeedback});
}

// ReviveAt names the weakest step that works, and the Tag tries the steps from weakest to
// strongest. The expected list therefore runs up to and including that step: reviving at Unpower
// gives Reconnect, which fails, and then Unpower.
TEST(MemoryTransportACR1252, SessionLostAfterTheSweepComesBackWithTheStrongerStep) {
  struct Case {
    Recovery revive;
    std::vector<Recovery> steps;
    std::string log;
  } cases[] = {
      {Recovery::Reconnect, {Recovery::Reconnect}, ""},
      {Recovery::Unpower,
       {Recovery::Reconnect, Recovery::Unpower},
       "the unpower step got the chip back and the reader can read it"},
      {Recovery::ResetCard,
       {Recovery::Reconnect, Recovery::Unpower, Recovery::ResetCard},
       "the reset card step got the chip back and the reader can read it"},
  };
  for (const auto& c : cases) {
    FastChecks fast;
    LogCapture logs;
    auto sim = NewSimulatedReader();
    sim->Reader = kACR1252;
    sim->DropCardOnTransparentSession = true;
    sim->ReviveAt = c.revive;
    auto tag = TagOn(sim);
    auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(sim->Recoveries(), c.steps);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << logs.All();
    }
    // The first step is the ordinary case and must not be logged as a rescue, whichever step
    // succeeds in the end.
    EXPECT_FALSE(logs.Has("the reconnect step got")) << logs.All();
  }
}

// All three steps are tried once each, in order, before the Tag gives up. The error names the
// steps and ends with the status of the last failed read.
TEST(MemoryTransportACR1252, SessionLostForGood) {
  FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->Reader = kACR1252;
  sim->DropCardOnTransparentSession = true;
  sim->ReviveAt = static_cast<Recovery>(4);  // no step is strong enough
  auto tag = TagOn(sim);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrSessionLost));
  EXPECT_EQ(url.error().message(),
            "nfc: the reader session did not come back after the stacked-chip check: tried reconnect, then unpower, "
            "then reset card and the reader still would not read the chip: nfc: the reader session did not come back "
            "after the stacked-chip check: the reader would not read the chip after the field check: nfc: card "
            "returned status 63 00");
  EXPECT_EQ(sim->Recoveries(), (std::vector<Recovery>{Recovery::Reconnect, Recovery::Unpower, Recovery::ResetCard}));
  EXPECT_EQ(sim->Writes(), 0);
  EXPECT_EQ(sim->Signals(), std::vector<Bytes>{kFailureFeedback});
}

TEST(MemoryTransportACR1252, ChipArrivingWhileWaiting) {
  auto sim = NewSimulatedReader();
  sim->NoCard = true;
  auto tag = *New({.Transport = sim, .Poll = std::chrono::milliseconds(2)});
  // The chip arrives after about ten polls. NoCard is flipped through Update because the waiting
  // thread uses the simulator at the same time, and Update holds its lock.
  std::thread placer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim->Update([](MemoryTransport& t) { t.NoCard = false; });
  });
  auto st = tag->WaitForCard(kBg, std::chrono::seconds(10));
  // The join must come before the ASSERT, which returns from the test on failure: destroying a
  // thread that is still joinable calls std::terminate.
  placer.join();
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace nfc
