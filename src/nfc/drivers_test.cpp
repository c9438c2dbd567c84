// The exact bytes each reader driver sends, command by command.
#include "nfc/drivers.h"

#include <gtest/gtest.h>

#include "nfc/scripted_test.h"

namespace nfc {
namespace {

using testing::FastChecks;
using testing::H;
using testing::LogCapture;
using testing::ScriptedReacquirer;
using testing::ScriptedTransport;

const base::Context kBg = base::Context::Background();
// UID shared by most scripts below. Other constants are derived from it by hand: kLevel1 and
// kLevel2 with their check bytes, kChipPages, and the compact form 04A2241A2B6080 in the expected
// messages. Changing one byte here means changing all of those together.
const std::string kHeld = "04 A2 24 1A 2B 60 80";
const std::string kOK = "90 00";
// There are two layers of status. C0 03 00 90 00 is the data object saying that the requested step
// worked, and the last 90 00 is the status of the APDU that carried it.
const std::string kP3OK = "C0 03 00 90 00 90 00";
// The APDU itself succeeds with 90 00, and the silence of the field is reported inside, as status
// 64 01 in the C0 object. A driver that looked at the outer status alone would take this for an
// answer from a chip.
const std::string kP3Silent = "C0 03 01 64 01 90 00";

// ACR122U
const std::string kGetUID = "FF CA 00 00 00";
// The 02 asks for at most two targets and the 00 for type A at 106 kbit/s. The length byte 04
// covers D4 4A 02 00.
const std::string kList = "FF 00 00 00 04 D4 4A 02 00";
// The final byte is the only difference from kRFOn: 00 drops the field, 01 raises it. They are two
// separate APDUs, so a check can be interrupted between them, which CancelledCheckLeavesTheFieldOn
// exercises.
const std::string kRFOff = "FF 00 00 00 04 D4 32 01 00";
const std::string kRFOn = "FF 00 00 00 04 D4 32 01 01";
const std::string kNoTargets = "D5 4B 00 90 00";
const std::string kRFAck = "D5 33 90 00";
// One target: number 01, ATQA 00 44, SAK 00, a UID length of 07, then the UID. It must stay below
// kHeld, because globals in one source file are initialised from top to bottom and an earlier use
// would read a string that has not been constructed yet.
const std::string kHeldTarget = "D5 4B 01 01 00 44 00 07 " + kHeld + " 90 00";

// ACR1252U
const std::string kStart = "FF C2 00 00 02 81 00";
const std::string kSwitch = "FF C2 00 02 04 8F 02 00 02";
// Field off (83), a wait, and field on (84) in a single APDU. The wait is little-endian: 20 4E 00
// 00 is 0x4E20, or 20000 microseconds. The length 0B is 2 + 7 + 2 bytes. Since off and on travel
// together, a context ending between two sends cannot leave the field off here.
const std::string kRFCycle = "FF C2 00 00 0B 83 00 5F 46 04 20 4E 00 00 84 00";
const std::string kEnd = "FF C2 00 00 02 82 00";
// HLTA (50 00) goes out under tag 93, which only transmits, and not under 95 as in Transceive. A
// chip that obeys HLTA says nothing, so the scripts answer this with kP3Silent and the driver has
// to accept that as the normal outcome.
const std::string kHalt = "FF C2 00 01 08 90 02 10 00 93 02 50 00";
const std::string kGetPICC = "FF 00 50 00 00";
const std::string kReadPage0 = "FF B0 00 00 10";
const std::string kSuccessFeedback = "FF 00 40 A8 04 01 01 02 01";
const std::string kFailureFeedback = "FF 00 40 54 04 05 01 01 01";

// Builds the expected APDU for one raw frame. The length byte is 16 plus the frame size: 4 bytes
// for the flags object, 7 for the timer, 3 for the bit count, and 2 for the tag and length in
// front of the frame. For REQA, one byte 26, that gives 11 hex, and the APDU ends in 91 01 07 95
// 01 26. The timer 88 13 00 00 is 0x1388, or 5000 microseconds.
std::string Transceive(int flags, int bits, std::string_view frame) {
  const Bytes f = H(frame);
  return fmt::format("FF C2 00 01 {:02X} 90 02 {:02X} 00 5F 46 04 88 13 00 00 91 01 {:02X} 95 {:02X} {}", 16 + f.size(),
                     flags, bits, f.size(), SpacedHex(f));
}
// REQA is a short frame of 7 bits, hence the bit count of 7; frames made of whole bytes pass 0.
// REQA and anticollision frames carry no CRC, so their flags are 13, while SELECT has one and uses
// 10.
std::string REQA() { return Transceive(0x13, 7, "26"); }
// The 20 says that two whole bytes, the select code and this byte, are being sent and no UID bits
// are known yet, so whichever chip is in the field answers with its full five bytes.
std::string AntiColl(std::string_view sel) { return Transceive(0x13, 0, std::string(sel) + " 20"); }
// The 70 counts seven whole bytes: the select code, the count itself, and the five bytes from the
// anticollision answer. Those five must be echoed unchanged, check byte included, or the chip does
// not take itself as selected.
std::string Select(std::string_view sel, std::string_view five) {
  return Transceive(0x10, 0, std::string(sel) + " 70 " + std::string(five));
}
// Wraps what a chip says in a clean reader answer: status 90 00, a response status of 00 00
// meaning no collision or framing error, the data under tag 97, and the outer 90 00. The length is
// written as one byte, so the data must stay below 128 bytes; longer data would need the 81 form
// that ParseP3 covers.
std::string Answer(std::string_view icc) {
  const Bytes b = H(icc);
  return fmt::format("C0 03 00 90 00 96 02 00 00 97 {:02X} {} 90 00", b.size(), SpacedHex(b));
}
const std::string kATQA = Answer("44 00");
// The 88 is the cascade tag, a sign that more UID bytes follow at the next level and not part of
// the UID. The last byte is the XOR of the four before it: 88 ^ 04 ^ A2 ^ 24 = 0A.
const std::string kLevel1 = "88 04 A2 24 0A";
// The remaining four UID bytes and their check byte: 1A ^ 2B ^ 60 ^ 80 = D1.
const std::string kLevel2 = "1A 2B 60 80 D1";
// Sixteen bytes, that is pages 0 to 3, and the status. The UID is interleaved with the same check
// bytes as in the cascade: 0A closes page 0 and D1 opens page 2.
const std::string kChipPages = "04 A2 24 0A 1A 2B 60 80 D1 48 00 00 E1 10 12 00 90 00";

// A ScriptedTransport for the whole cascade of the held chip.
void ExpectCascade(testing::ScriptedTransport& tr) {
  // The SAK steers the cascade: 04 means the UID is not complete, so the driver must go on with
  // select code 95, and 00 ends it after the second level.
  tr.Expect(AntiColl("93"), Answer(kLevel1))
      .Expect(Select("93", kLevel1), Answer("04"))
      .Expect(AntiColl("95"), Answer(kLevel2))
      .Expect(Select("95", kLevel2), Answer("00"));
}

// A Tag on a scripted reader. The reader name decides which driver is exercised: names with
// ACR122U lead to the direct-transmit APDUs and names with ACR1252 to the transparent session. The
// transport is shared so that a test can add expectations and inspect what was sent after the Tag
// has been given it.
struct Rig {
  std::shared_ptr<ScriptedReacquirer> tr;
  std::unique_ptr<Tag> tag;
  explicit Rig(std::string reader) : tr(std::make_shared<ScriptedReacquirer>(reader)) {
    // The result of New is dereferenced without a check, so a Rig can only be used with reader
    // names and options that New accepts.
    tag = std::move(*New({.Transport = tr}));
  }
};

// ---- ACR122U ----

TEST(ACR122, StackCheckGoldenBytes) {
  FastChecks fast;
  LogCapture logs;
  Rig r("ACS ACR122U PICC Interface 00 00");
  // The order matters: the UID is read first so there is something to compare against, the first
  // sweep runs before the reset, and only the second sweep, after the field went off and on, can
  // confirm the chip. The closing UID read checks that the reader has the same chip back.
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kList, kNoTargets)
      .Expect(kRFOff, kRFAck)
      .Expect(kRFOn, kRFAck)
      .Expect(kList, kHeldTarget)
      .Expect(kGetUID, kHeld + " 90 00");
  ASSERT_TRUE(r.tag->EnsureSingleChip(kBg));
  EXPECT_TRUE(r.tr->Done());
  EXPECT_TRUE(logs.Has("single chip 04A2241A2B6080 confirmed (held by reader, field sweep clear)")) << logs.All();
}

// The held chip must answer a sweep before the silence of the field counts
// for anything; the RF reset and second sweep are tried three times.
TEST(ACR122, SingleChipNeedsTheHeldChipToAnswer) {
  using Steps = std::vector<std::pair<std::string, std::string>>;
  // One full round after the first sweep: reset the field, sweep again, read the UID again. The
  // argument is the answer to the repeated sweep, so a case is written as up to three of these
  // rounds.
  const auto reset_then = [](std::string list) -> Steps {
    return {{kRFOff, kRFAck}, {kRFOn, kRFAck}, {kList, list}, {kGetUID, kHeld + " 90 00"}};
  };
  // When the reader refuses to drop the field, neither RF on nor a new sweep is expected, because
  // without a reset the sweep would prove nothing. The held UID is still read before the next
  // round.
  const Steps reset_refused = {{kRFOff, "6A 81"}, {kGetUID, kHeld + " 90 00"}};
  const auto join = [](std::initializer_list<Steps> parts) {
    Steps all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Expected whenever three rounds pass without the held chip answering a sweep after a reset,
  // whatever the cause: a silent field, a refused reset or an unreadable list.
  const std::string kNoEvidence =
      "nfc: the chip on the reader did not answer the field sweep: chip 04A2241A2B6080 never answered a sweep made "
      "after the field was reset, so the sweep cannot show that no other chip is there";
  // The field first is the answer to the sweep before any reset, and after holds the rounds that
  // follow. An empty error means the check must pass, and an empty log means no log line is
  // required beyond the common ones.
  struct Case {
    std::string name, first;
    Steps after;
    std::string error, log;
  } cases[] = {
      {"held chip answers after the reset", kNoTargets, reset_then(kHeldTarget), "", ""},
      {"held chip answers both sweeps", kHeldTarget, reset_then(kHeldTarget), "", ""},
      // Only a sweep after a reset reaches every chip in the field: an answer
      // before it is no evidence.
      {"held chip answers the first sweep only", kHeldTarget,
       join({reset_then(kNoTargets), reset_then(kNoTargets), reset_then(kNoTargets)}), kNoEvidence, ""},
      {"held chip answers the second reset", kNoTargets, join({reset_then(kNoTargets), reset_then(kHeldTarget)}), "",
       "chip 04A2241A2B6080 has not answered a field sweep after a reset yet; resetting the field again"},
      {"nothing ever answers", kNoTargets,
       join({reset_then(kNoTargets), reset_then(kNoTargets), reset_then(kNoTargets)}), kNoEvidence, ""},
      {"rf reset refused once", kNoTargets, join({reset_refused, reset_then(kHeldTarget)}), "",
       "rf reset before re-sweep failed: nfc: card returned status 6A 81"},
      {"rf reset always refused", kNoTargets, join({reset_refused, reset_refused, reset_refused}), kNoEvidence,
       "rf reset before re-sweep failed: nfc: card returned status 6A 81"},
      {"rf reset always refused, held chip in the first sweep", kHeldTarget,
       join({reset_refused, reset_refused, reset_refused}), kNoEvidence,
       "rf reset before re-sweep failed: nfc: card returned status 6A 81"},
      {"re-sweep always unreadable, held chip in the first sweep", kHeldTarget,
       join({reset_then("D5 4C 00 90 00"), reset_then("D5 4C 00 90 00"), reset_then("D5 4C 00 90 00")}), kNoEvidence,
       "re-sweep after rf reset failed: "},
      {"re-sweep always unreadable", kNoTargets,
       join({reset_then("D5 4C 00 90 00"), reset_then("D5 4C 00 90 00"), reset_then("D5 4C 00 90 00")}), kNoEvidence,
       "re-sweep after rf reset failed: nfc: this reader cannot check for stacked chips: target list starts D5 4C, "
       "want D5 4B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastChecks fast;
    LogCapture logs;
    Rig r("ACS ACR122U");
    r.tr->Expect(kGetUID, kHeld + " 90 00").Expect(kList, c.first);
    for (const auto& [apdu, answer] : c.after) r.tr->Expect(apdu, answer);
    auto st = r.tag->EnsureSingleChip(kBg);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(logs.Has("single chip 04A2241A2B6080 confirmed")) << logs.All();
    } else {
      ASSERT_FALSE(st);
      // Both kinds are checked because callers can tell them apart: here the reader is able to
      // sweep, but the result is no evidence.
      EXPECT_TRUE(st.error().Is(ErrHeldChipUnheard));
      EXPECT_FALSE(st.error().Is(ErrStackCheckUnsupported)) << "the reader can sweep; it did not hear the chip";
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(logs.Has("confirmed")) << logs.All();
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << logs.All();
    }
    // Leftover script entries would mean that the driver gave up before its third round, so the
    // number of attempts is tested here as much as the result.
    EXPECT_TRUE(r.tr->Done()) << r.tr->Left() << " left";
  }
}

// A foreign UID in the sweep before the reset is enough to refuse, even though the sweep after it
// finds nothing. The held chip is never heard here either, and the multiple-chip error takes
// precedence over that.
TEST(ACR122, AnotherChipIsRefusedByName) {
  FastChecks fast;
  Rig r("ACS ACR122U");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kList, "D5 4B 01 01 00 44 00 07 05 A2 24 1A 2B 60 80 90 00")
      .Expect(kRFOff, kRFAck)
      .Expect(kRFOn, kRFAck)
      .Expect(kList, kNoTargets)
      .Expect(kGetUID, kHeld + " 90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMultipleChips));
  EXPECT_EQ(st.error().message(),
            "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and 1 chip "
            "(05A2241A2B6080) answered the field sweep");
  EXPECT_TRUE(r.tr->Done());  // the ACR122U gives no feedback
}

// Chips the reader counts but does not describe still count against the user. The first list
// claims 2 and holds one whole entry, 05A2241A2B6080, leaving 1 without a name. The second claims
// 1 and holds none, leaving another. That makes 1 + 2 = 3 chips, with one UID to print.
TEST(ACR122, CountedButUnparsedChipsAreRefused) {
  FastChecks fast;
  Rig r("ACS ACR122U");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kList, "D5 4B 02 01 00 44 00 07 05 A2 24 1A 2B 60 80 02 00 44 90 00")
      .Expect(kRFOff, kRFAck)
      .Expect(kRFOn, kRFAck)
      .Expect(kList, "D5 4B 01 90 00")
      .Expect(kGetUID, kHeld + " 90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and 3 chips "
            "(05A2241A2B6080) answered the field sweep");
}

// A context that ends after the n-th APDU: the field is switched back on
// whenever it was switched off, and nothing else is sent.
TEST(ACR122, CancelledCheckLeavesTheFieldOn) {
  // The whole check; each case sends some of it, by index.
  const std::vector<std::pair<std::string, std::string>> check = {
      {kGetUID, kHeld + " 90 00"}, {kList, kNoTargets}, {kRFOff, kRFAck}, {kRFOn, kRFAck}, {kList, kHeldTarget}};
  // After cancel_after APDUs the context ends, and sent lists the indexes into check that must
  // have gone out by the time the call returns. At 3, RF off was the last APDU before the cancel,
  // yet index 3, RF on, must still follow; at 5 the closing UID read is dropped.
  struct Case {
    std::size_t cancel_after;
    std::vector<std::size_t> sent;
  } cases[] = {
      {1, {0}},          {2, {0, 1}},
      {3, {0, 1, 2, 3}},  // the pause after RF off is cut short; the field still goes back on
      {4, {0, 1, 2, 3}}, {5, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_after);
    FastChecks fast;
    Rig r("ACS ACR122U");
    std::vector<std::string> want;
    for (std::size_t i : c.sent) {
      r.tr->Expect(check[i].first, check[i].second);
      // Going through H and SpacedHex gives both sides the same spacing and case, so the later
      // comparison is about bytes and not about how the hex was typed.
      want.push_back(SpacedHex(H(check[i].first)));
    }
    auto ctx = base::Context::WithCancel(kBg);
    // The hook receives the running number of the APDU just sent, counted from 1, so the context
    // ends between that exchange and whatever the driver does next.
    r.tr->after_send = [&](std::size_t n) {
      if (n == c.cancel_after) ctx.Cancel();
    };
    auto st = r.tag->EnsureSingleChip(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
    std::vector<std::string> sent;
    for (const auto& b : r.tr->sent) sent.push_back(SpacedHex(b));
    // The complete list is compared, not just its length, so an extra APDU after the cancel or a
    // field left off fails the test.
    EXPECT_EQ(sent, want);
  }
}

// A refusal of the very first sweep ends the check at once: no reset and no second attempt,
// because the reader has shown that it does not take the command. The status is kept in the
// message as the cause.
TEST(ACR122, RefusedDirectTransmitMeansNoStackCheck) {
  FastChecks fast;
  Rig r("ACS ACR122U");
  r.tr->Expect(kGetUID, kHeld + " 90 00").Expect(kList, "63 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStackCheckUnsupported));
  EXPECT_EQ(st.error().message(), "nfc: this reader cannot check for stacked chips: nfc: card returned status 63 00");
  EXPECT_TRUE(r.tr->Done());

  // A lifted chip is reported as such, not as a missing feature.
  r.tr->Expect(kGetUID, kHeld + " 90 00").ExpectFail(kList, base::Error(ErrChipRemoved));
  EXPECT_TRUE(r.tag->EnsureSingleChip(kBg).error().Is(ErrChipRemoved));
}

// Status 61 xx means the answer is waiting in the reader, and xx is passed on as the last byte of
// GET RESPONSE: 61 10 leads to FF C0 00 00 10. If that fetch fails, the sweep is reported as
// unsupported, with both statuses in the text.
TEST(ACR122, GetResponseFetchesWhatTheControllerHolds) {
  Rig r("ACS ACR122U");
  r.tr->Expect(kList, "61 10").Expect("FF C0 00 00 10", "D5 4B 01 01 00 44 00 07 05 A2 24 1A 2B 60 80 90 00");
  auto f = r.tag->ScanField(kBg);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->String(), "1 chip (05A2241A2B6080)");

  r.tr->Expect(kList, "61 10").Expect("FF C0 00 00 10", "6F 00");
  auto failed = r.tag->ScanField(kBg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "nfc: this reader cannot check for stacked chips: GET RESPONSE after 61 10: nfc: card returned status 6F "
            "00");
}

// The parser sees the list without its status bytes. The count in the third byte is trusted over
// the entries that can be read, so a cut list still reports every chip and merely names fewer of
// them.
TEST(ACR122, TargetListParsing) {
  struct Case {
    std::string name, answer, field, error;
  } cases[] = {
      {"none", "D5 4B 00", "0 chips", ""},
      {"one", "D5 4B 01 01 00 44 00 07 05 A2 24 1A 2B 60 80", "1 chip (05A2241A2B6080)", ""},
      {"second entry cut", "D5 4B 02 01 00 44 00 04 01 02 03 04 02 00 44", "2 chips (01020304)", ""},
      {"zero-length NFCID", "D5 4B 01 01 00 44 00 00", "1 chip", ""},
      {"ATS skipped", "D5 4B 02 01 00 44 20 04 01 02 03 04 05 75 77 81 02 02 00 44 00 04 0A 0B 0C 0D",
       "2 chips (01020304, 0A0B0C0D)", ""},
      {"ATS cut", "D5 4B 02 01 00 44 20 04 01 02 03 04 05 75", "2 chips (01020304)", ""},
      {"zero ATS", "D5 4B 01 01 00 44 20 04 01 02 03 04 00", "1 chip (01020304)", ""},
      {"short", "D5 4B", "",
       "nfc: this reader cannot check for stacked chips: target list is 2 bytes, need at least 3"},
      {"wrong start", "D5 4C 00", "",
       "nfc: this reader cannot check for stacked chips: target list starts D5 4C, want D5 4B"},
  };
  for (const auto& c : cases) {
    auto f = parseTargetList(H(c.answer));
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().message();
      EXPECT_EQ(f->String(), c.field) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_TRUE(f.error().Is(ErrStackCheckUnsupported));
      EXPECT_EQ(f.error().message(), c.error) << c.name;
    }
  }
}

// The driver has no feedback to give, so neither signal may reach the transport. With no script
// set up, the empty sent list is the whole proof.
TEST(ACR122, SignalSendsNothing) {
  Rig r("ACS ACR122U");
  r.tag->Signal(kBg, Signal::Success);
  r.tag->Signal(kBg, Signal::Failure);
  EXPECT_TRUE(r.tr->sent.empty());
}

// ---- shared decision ----

TEST(StackCheck, FieldTextAndVerdict) {
  // The count and the list of UIDs are independent: the count decides the number and the plural,
  // and the UIDs appear in brackets only if there are some.
  EXPECT_EQ((Field{1, {H(kHeld)}}).String(), "1 chip (04A2241A2B6080)");
  EXPECT_EQ((Field{2, {}}).String(), "2 chips");
  EXPECT_EQ((Field{0, {}}).String(), "0 chips");
  EXPECT_EQ(ladderNames(), "reconnect, then unpower, then reset card");
  EXPECT_EQ(RecoveryText(static_cast<Recovery>(9)), "unknown recovery step");

  LogCapture logs;
  // The arguments are the held UID, the UIDs that answered, the number of chips counted without a
  // UID, and whether the held chip answered after a reset. The check passes only with the last one
  // true and no other chip present.
  EXPECT_TRUE(verdict(H(kHeld), {H(kHeld)}, 0, true));
  EXPECT_TRUE(logs.Has("single chip 04A2241A2B6080 confirmed"));
  auto silent = verdict(H(kHeld), {}, 0, false);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(ErrHeldChipUnheard));
  // Seen, but not after a reset.
  auto early = verdict(H(kHeld), {H(kHeld)}, 0, false);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrHeldChipUnheard));
  // One unnamed chip and no answer from the held one: both refusals would apply, and the report of
  // several chips must win because it tells the user what to remove.
  auto counted = verdict(H(kHeld), {}, 1, false);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message(),
            "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and 1 chip answered "
            "the field sweep");
}

// Three outcomes of a UID read are kept apart. No chip is worth another try until the window
// closes, a different UID means the chip was swapped, and any other failure, such as a lost
// reader, is passed on under its own kind.
TEST(StackCheck, RecoverHeldChipWaitsForTheSameChip) {
  FastChecks fast;
  int calls = 0;
  auto flaky = [&](const base::Context&) -> base::Expected<Bytes> {
    // The first two reads fail and the third succeeds, so exactly three calls show that the wait
    // stops as soon as the chip is back.
    if (++calls < 3) return base::Fail(ErrNoChip);
    return H(kHeld);
  };
  EXPECT_TRUE(recoverHeldChip(kBg, flaky, H(kHeld)));
  EXPECT_EQ(calls, 3);

  auto other = [](const base::Context&) -> base::Expected<Bytes> { return H("05 01 02 03"); };
  auto changed = recoverHeldChip(kBg, other, H(kHeld));
  EXPECT_TRUE(changed.error().Is(ErrChipRemoved));
  EXPECT_EQ(changed.error().message(),
            "nfc: chip removed mid-operation: the chip on the reader changed during the field check (was "
            "04A2241A2B6080, now 05010203)");

  auto gone = [](const base::Context&) -> base::Expected<Bytes> { return base::Fail(ErrNoChip); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(recoverHeldChip(kBg, gone, H(kHeld)).error().Is(ErrNoChip));
  // Without a lower bound on the time, a version that gave up after the first miss would pass too,
  // since it returns the same error kind.
  EXPECT_GE(std::chrono::steady_clock::now() - start, checkTiming().window);

  auto broken = [](const base::Context&) -> base::Expected<Bytes> { return base::Fail(ErrNoReader); };
  EXPECT_TRUE(recoverHeldChip(kBg, broken, H(kHeld)).error().Is(ErrNoReader));
}

// ---- ACR1252U ----

TEST(ACR1252, ParseP3) {
  LogCapture logs;
  // A null kind means the answer must parse. An empty message leaves the wording unchecked, and
  // position is compared only for collisions. The answers have no trailing 90 00, because parseP3
  // works on the data objects alone.
  struct Case {
    std::string name, answer;
    bool collision;
    int position;
    std::string data;
    const base::ErrorKind* kind;
    std::string message;
  } cases[] = {
      {"session ok", "C0 03 00 90 00", false, 0, "", nullptr, ""},
      {"data", "C0 03 00 90 00 96 02 00 00 97 02 44 00", false, 0, "44 00", nullptr, ""},
      {"silence", "C0 03 01 64 01", false, 0, "", &ErrNoTagAnswered, "nfc: no tag answered the frame"},
      {"silence 63 00", "C0 03 01 63 00", false, 0, "", &ErrNoTagAnswered, ""},
      {"silence 62 82", "C0 03 01 62 82", false, 0, "", &ErrNoTagAnswered, ""},
      {"refused", "C0 03 01 6A 81", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: data object 01 returned status 6A 81"},
      {"collision", "C0 03 00 90 00 96 02 02 13 97 05 88 04 A2 24 0A", true, 19, "88 04 A2 24 0A", nullptr, ""},
      {"crc error", "C0 03 00 90 00 96 02 01 00", true, 0, "", nullptr, ""},
      {"last status decides", "96 02 02 05 96 02 00 00 97 01 04", false, 0, "04", nullptr, ""},
      {"two-byte tag skipped", "5F 46 04 88 13 00 00 97 01 00", false, 0, "00", nullptr, ""},
      {"long length", "97 81 02 44 00", false, 0, "44 00", nullptr, ""},
      {"unknown objects skipped", "A1 01 00 97 01 00", false, 0, "00", nullptr, ""},
      {"nothing", "A1 00", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: transparent-exchange response carried no data objects: A1 00"},
      {"empty", "", false, 0, "", &ErrUnexpectedResponse, ""},
      {"ends in tag", "97", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: transparent-exchange response ends inside a tag: 97"},
      {"ends in multi-byte tag", "5F", false, 0, "", &ErrUnexpectedResponse, ""},
      {"ends in length", "97 81", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: transparent-exchange response ends inside a length: 97 81"},
      {"value past end", "C0 03 00 90", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: data object C0 claims 3 bytes, 2 remain: C0 03 00 90"},
      {"short error status", "C0 02 00 90", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: error status object is 2 bytes, want 3"},
      {"short response status", "96 01 00", false, 0, "", &ErrUnexpectedResponse,
       "nfc: unexpected reader response: response status object is 1 bytes, want 2"},
  };
  for (const auto& c : cases) {
    auto got = parseP3(H(c.answer));
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->collision, c.collision) << c.name;
      if (c.collision) {
        EXPECT_EQ(got->position, c.position) << c.name;
      }
      EXPECT_EQ(SpacedHex(got->data), SpacedHex(H(c.data))) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.kind)) << c.name << ": " << got.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message(), c.message) << c.name;
      }
    }
  }
  EXPECT_TRUE(logs.Has("frame status 01 (crc/parity/framing error) treated as a collision")) << logs.All();
}

// The cascade is called on its own, so neither a session start nor REQA is in the script. The UID
// is joined from 04 A2 24 of the first level, without the leading 88, and 1A 2B 60 80 of the
// second.
TEST(ACR1252, CascadeOfASevenByteUID) {
  Rig r("ACS ACR1252 1S CL Reader PICC 00 00");
  ExpectCascade(*r.tr);
  acr1252Driver d(*r.tag);
  auto got = d.cascade(kBg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->collision);
  EXPECT_EQ(SpacedHex(got->uid), kHeld);
  EXPECT_TRUE(r.tr->Done());
}

// The check byte is 01 ^ 02 ^ 03 ^ 04 = 04, and SAK 08 lacks the 04 bit that announces another
// level. The cascade therefore stops after one round, and all four bytes belong to the UID.
TEST(ACR1252, CascadeOfAFourByteUID) {
  Rig r("ACS ACR1252");
  r.tr->Expect(AntiColl("93"), Answer("01 02 03 04 04")).Expect(Select("93", "01 02 03 04 04"), Answer("08"));
  acr1252Driver d(*r.tag);
  auto got = d.cascade(kBg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(SpacedHex(got->uid), "01 02 03 04");
}

TEST(ACR1252, CascadeFailures) {
  // A null kind marks the one row in which cascade itself succeeds and reports a collision as a
  // result, not as an error. For the others the kind tells a chip that spoke but could not be
  // identified from a reader that refused the frame.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> script;
    const base::ErrorKind* kind;
    std::string message;
    bool collision = false;
    int position = 0;
  } cases[] = {
      {"bad BCC",
       {{AntiColl("93"), Answer("88 04 A2 24 00")}},
       &ErrTagUnidentified,
       "nfc: a tag answered but could not be identified: cascade level 1 BCC is 00, computed 0A"},
      {"silent",
       {{AntiColl("93"), kP3Silent}},
       &ErrTagUnidentified,
       "nfc: a tag answered but could not be identified: cascade level 1 went silent"},
      {"short",
       {{AntiColl("93"), Answer("88 04 A2")}},
       &ErrTagUnidentified,
       "nfc: a tag answered but could not be identified: cascade level 1 answered 3 bytes, want 5"},
      {"select silent",
       {{AntiColl("93"), Answer(kLevel1)}, {Select("93", kLevel1), kP3Silent}},
       &ErrTagUnidentified,
       "nfc: a tag answered but could not be identified: SELECT at cascade level 1 went unanswered"},
      {"select long",
       {{AntiColl("93"), Answer(kLevel1)}, {Select("93", kLevel1), Answer("04 00")}},
       &ErrTagUnidentified,
       "nfc: a tag answered but could not be identified: SELECT at cascade level 1 answered 2 bytes, want a 1-byte "
       "SAK"},
      {"refused", {{AntiColl("93"), "C0 03 01 6A 81 90 00"}}, &ErrUnexpectedResponse, ""},
      {"never ends",
       {{AntiColl("93"), Answer(kLevel1)},
        {Select("93", kLevel1), Answer("04")},
        {AntiColl("95"), Answer(kLevel1)},
        {Select("95", kLevel1), Answer("04")},
        {AntiColl("97"), Answer(kLevel1)},
        {Select("97", kLevel1), Answer("04")}},
       &ErrTagUnidentified,
       "nfc: a tag answered but could not be identified: the cascade never ended after 3 levels"},
      {"collision at level 2",
       {{AntiColl("93"), Answer(kLevel1)},
        {Select("93", kLevel1), Answer("04")},
        {AntiColl("95"), "C0 03 00 90 00 96 02 02 18 97 05 1A 2B 60 80 D1 90 00"}},
       nullptr,
       "",
       true,
       24},
  };
  for (const auto& c : cases) {
    Rig r("ACS ACR1252");
    for (const auto& [apdu, answer] : c.script) r.tr->Expect(apdu, answer);
    acr1252Driver d(*r.tag);
    auto got = d.cascade(kBg);
    // Checked before the outcome, so a failing row also proves that the frames up to the fault
    // were all sent.
    EXPECT_TRUE(r.tr->Done()) << c.name;
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->collision, c.collision);
      EXPECT_EQ(got->position, c.position);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.kind)) << c.name << ": " << got.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
  }
}

// The whole check for one chip: sweep, then the reconnect step brings it back.
void ExpectSweepOfTheHeldChip(ScriptedTransport& tr, std::string_view picc = "90 FF");
// The UID read stands apart from the sweep because a check reads it once but may sweep several
// times. The default for picc sits on these first declarations, since C++ does not allow the
// definition further down to repeat it.
void ExpectSingleChipCheck(ScriptedTransport& tr, std::string_view picc = "90 FF") {
  tr.Expect(kGetUID, kHeld + " 90 00");
  ExpectSweepOfTheHeldChip(tr, picc);
}

// The sweep hears the held chip alone; the reconnect step brings it back.
void ExpectSweepOfTheHeldChip(ScriptedTransport& tr, std::string_view picc) {
  // A halted chip ignores REQA, so the second REQA can be answered only by some other chip, and
  // silence there ends the sweep. The RF cycle that follows wakes the halted chip again and has to
  // come before the session is closed, as it is itself a session command.
  tr.Expect(kStart, kP3OK).Expect(kSwitch, kP3OK).Expect(kRFCycle, kP3OK).Expect(REQA(), kATQA);
  ExpectCascade(tr);
  tr.Expect(kHalt, kP3Silent)
      .Expect(REQA(), kP3Silent)
      .Expect(kRFCycle, kP3OK)
      .Expect(kEnd, kP3OK)
      .Expect(kGetPICC, std::string(picc));
  // The reader returns its PICC parameter in the second status byte: 90 FF means FF, which is
  // written back as it was. With 90 00 there is no value to re-assert, so no write is expected.
  if (picc != "90 00") tr.Expect("FF 00 51 FF 00", "90 FF");
  // The UID alone does not show that the session works, so page 0 is read as well before the chip
  // counts as recovered.
  tr.Expect(kGetUID, kHeld + " 90 00").Expect(kReadPage0, kChipPages);
}

TEST(ACR1252, StackCheckGoldenBytes) {
  FastChecks fast;
  LogCapture logs;
  Rig r("ACS ACR1252 1S CL Reader PICC 00 00");
  ExpectSingleChipCheck(*r.tr);
  ASSERT_TRUE(r.tag->EnsureSingleChip(kBg));
  EXPECT_TRUE(r.tr->Done()) << r.tr->Left() << " left";
  // One recovery step was enough, and the later assertion on the log shows that this ordinary case
  // is not announced.
  EXPECT_EQ(r.tr->steps, std::vector<Recovery>{Recovery::Reconnect});
  EXPECT_TRUE(logs.Has("automatic PICC polling re-asserted, operating parameter FF unchanged")) << logs.All();
  EXPECT_TRUE(logs.Has("single chip 04A2241A2B6080 confirmed")) << logs.All();
  EXPECT_FALSE(logs.Has("step got the chip back")) << logs.All();
  EXPECT_FALSE(logs.Has("UID disagreement")) << logs.All();
}

// If 00 were taken for a parameter and written back, polling options would be cleared. The script
// has no write, and the log must not mention the parameter at all.
TEST(ACR1252, PlainSuccessToThePICCParameterLeavesPollingAlone) {
  FastChecks fast;
  LogCapture logs;
  Rig r("ACS ACR1252");
  ExpectSingleChipCheck(*r.tr, "90 00");
  ASSERT_TRUE(r.tag->EnsureSingleChip(kBg));
  EXPECT_TRUE(r.tr->Done());
  EXPECT_FALSE(logs.Has("PICC")) << logs.All();
}

TEST(ACR1252, FiveChipsCountFourAndOneMore) {
  FastChecks fast;
  Rig r("ACS ACR1252");
  r.tr->Expect(kGetUID, kHeld + " 90 00").Expect(kStart, kP3OK).Expect(kSwitch, kP3OK).Expect(kRFCycle, kP3OK);
  // Four chips are resolved and halted one after the other, the held one first. Their first UID
  // bytes run from 04 to 07 and the check byte is computed to match, for example 88 ^ 05 ^ A2 ^ 24
  // = 0B. The single digit in the format string limits the loop to values below 10.
  for (int i = 0; i < 4; ++i) {
    const std::string l1 = fmt::format("88 0{} A2 24 {:02X}", 4 + i, 0x88 ^ (4 + i) ^ 0xA2 ^ 0x24);
    r.tr->Expect(REQA(), kATQA)
        .Expect(AntiColl("93"), Answer(l1))
        .Expect(Select("93", l1), Answer("04"))
        .Expect(AntiColl("95"), Answer(kLevel2))
        .Expect(Select("95", kLevel2), Answer("00"))
        .Expect(kHalt, kP3Silent);
  }
  // After the fourth chip no further REQA is expected, so the field was never shown to be empty.
  // The sweep counts one more chip for that: three foreign UIDs plus one unnamed make the 4 in the
  // message.
  r.tr->Expect(kRFCycle, kP3OK).Expect(kEnd, kP3OK).Expect(kGetPICC, "90 00");
  r.tr->Expect(kGetUID, kHeld + " 90 00").Expect(kReadPage0, kChipPages);
  r.tr->Expect(kFailureFeedback, "90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and 4 chips "
            "(05A2241A2B6080, 06A2241A2B6080, 07A2241A2B6080) answered the field sweep");
  EXPECT_TRUE(r.tr->Done()) << r.tr->Left() << " left";
}

// A collision ends the sweep straight away: no SELECT and no HALT, just the clean-up and the
// recovery of the chip. The second byte of 96 02 02 08 is the position 8 that the message quotes,
// and the five data bytes beside it are not used as a UID.
TEST(ACR1252, CollisionIsRefusedWithItsBitPosition) {
  FastChecks fast;
  Rig r("ACS ACR1252");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kStart, kP3OK)
      .Expect(kSwitch, kP3OK)
      .Expect(kRFCycle, kP3OK)
      .Expect(REQA(), kATQA)
      .Expect(AntiColl("93"), "C0 03 00 90 00 96 02 02 08 97 05 88 04 A2 24 0A 90 00")
      .Expect(kRFCycle, kP3OK)
      .Expect(kEnd, kP3OK)
      .Expect(kGetPICC, "90 00")
      .Expect(kGetUID, kHeld + " 90 00")
      .Expect(kReadPage0, kChipPages)
      .Expect(kFailureFeedback, "90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMultipleChips));
  EXPECT_EQ(st.error().message(),
            "nfc: more than one NFC chip in the reader field: chip 04A2241A2B6080 is on the reader and the ISO 14443-3 "
            "anticollision cascade reported a collision at bit position 8 \u2014 two or more chips answered the same "
            "frame");
  EXPECT_TRUE(r.tr->Done());
}

TEST(ACR1252, RefusedTransparentSession) {
  FastChecks fast;
  LogCapture logs;
  Rig r("ACS ACR1252");
  // The session never opened, so no RF cycle and no session end are sent. Polling and the held
  // chip are still looked after before the refusal is reported.
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kStart, "63 00")
      .Expect(kGetPICC, "90 00")
      .Expect(kGetUID, kHeld + " 90 00")
      .Expect(kReadPage0, kChipPages)
      .Expect(kFailureFeedback, "90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStackCheckUnsupported));
  EXPECT_EQ(st.error().message(),
            "nfc: this reader cannot check for stacked chips: the reader refused a PC/SC 2.0 Part 3 transparent "
            "session: nfc: card returned status 63 00");
  EXPECT_TRUE(r.tr->Done());

  // The protocol switch refused: the session is still ended and the field restored.
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kStart, kP3OK)
      .Expect(kSwitch, "C0 03 01 6A 81 90 00")
      .Expect(kRFCycle, "63 00")
      .Expect(kEnd, kP3OK)
      .Expect(kGetPICC, "90 00")
      .Expect(kGetUID, kHeld + " 90 00")
      .Expect(kReadPage0, kChipPages)
      .Expect(kFailureFeedback, "90 00");
  st = r.tag->EnsureSingleChip(kBg);
  EXPECT_EQ(st.error().message(),
            "nfc: this reader cannot check for stacked chips: switching to ISO 14443-3 type A framing: nfc: unexpected "
            "reader response: data object 01 returned status 6A 81");
  EXPECT_TRUE(logs.Has("restoring the RF field after the sweep failed: nfc: card returned status 63 00"));
  EXPECT_TRUE(r.tr->Done());
}

// Reading the right UID is not enough to stop climbing: page 0 answers 63 00 after the reconnect,
// so the unpower step follows and repeats both reads. The PICC parameter is handled once, before
// the first step.
TEST(ACR1252, LadderClimbsUntilPageZeroReads) {
  FastChecks fast;
  LogCapture logs;
  Rig r("ACS ACR1252");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kStart, kP3OK)
      .Expect(kSwitch, kP3OK)
      .Expect(kRFCycle, kP3OK)
      .Expect(REQA(), kATQA);
  ExpectCascade(*r.tr);
  r.tr->Expect(kHalt, kP3Silent)
      .Expect(REQA(), kP3Silent)
      .Expect(kRFCycle, kP3OK)
      .Expect(kEnd, kP3OK)
      .Expect(kGetPICC, "90 00")
      .Expect(kGetUID, kHeld + " 90 00")  // reconnect: same chip, page 0 unreadable
      .Expect(kReadPage0, "63 00")
      .Expect(kGetUID, kHeld + " 90 00")  // unpower
      .Expect(kReadPage0, kChipPages);
  ASSERT_TRUE(r.tag->EnsureSingleChip(kBg));
  EXPECT_EQ(r.tr->steps, (std::vector<Recovery>{Recovery::Reconnect, Recovery::Unpower}));
  EXPECT_TRUE(
      logs.Has("the reconnect step did not get the chip back: nfc: the reader session did not come back "
               "after the stacked-chip check: the reader would not read the chip after the field check: nfc: "
               "card returned status 63 00"))
      << logs.All();
  EXPECT_TRUE(logs.Has("the unpower step got the chip back and the reader can read it")) << logs.All();
  EXPECT_TRUE(r.tr->Done());
}

// A different UID ends the ladder at the first step, without a page read or an unpower. Harder
// resets could not bring the old chip back, and going on would let the check finish on a chip it
// never swept.
TEST(ACR1252, LadderStopsAtAnotherChip) {
  FastChecks fast;
  Rig r("ACS ACR1252");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kStart, kP3OK)
      .Expect(kSwitch, kP3OK)
      .Expect(kRFCycle, kP3OK)
      .Expect(REQA(), kATQA);
  ExpectCascade(*r.tr);
  r.tr->Expect(kHalt, kP3Silent)
      .Expect(REQA(), kP3Silent)
      .Expect(kRFCycle, kP3OK)
      .Expect(kEnd, kP3OK)
      .Expect(kGetPICC, "90 00")
      .Expect(kGetUID, "04 11 22 33 44 55 66 90 00")
      .Expect(kFailureFeedback, "90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "nfc: chip removed mid-operation: the chip on the reader changed during the field check (was "
            "04A2241A2B6080, now 04112233445566)");
  EXPECT_EQ(r.tr->steps, std::vector<Recovery>{Recovery::Reconnect});
  EXPECT_TRUE(r.tr->Done());
}

TEST(ACR1252, LadderGivesUpAfterThreeSteps) {
  FastChecks fast;
  Rig r("ACS ACR1252");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kStart, kP3OK)
      .Expect(kSwitch, kP3OK)
      .Expect(kRFCycle, kP3OK)
      .Expect(REQA(), kATQA);
  ExpectCascade(*r.tr);
  r.tr->Expect(kHalt, kP3Silent).Expect(REQA(), kP3Silent).Expect(kRFCycle, kP3OK).Expect(kEnd, kP3OK);
  r.tr->Expect(kGetPICC, "90 00");
  // Each of the three steps finds the right chip and fails on page 0, so the pair of reads is
  // scripted once per step.
  for (int i = 0; i < 3; ++i) r.tr->Expect(kGetUID, kHeld + " 90 00").Expect(kReadPage0, "63 00");
  r.tr->Expect(kFailureFeedback, "90 00");
  auto st = r.tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSessionLost));
  // The text contains the session error twice on purpose of the assertion: the outer one names the
  // steps tried, and the inner one is the failure of the last step, with the card status at its
  // end.
  EXPECT_EQ(st.error().message(),
            "nfc: the reader session did not come back after the stacked-chip check: tried reconnect, then unpower, "
            "then reset card and the reader still would not read the chip: nfc: the reader session did not come back "
            "after the stacked-chip check: the reader would not read the chip after the field check: nfc: card "
            "returned status 63 00");
  EXPECT_EQ(r.tr->steps, (std::vector<Recovery>{Recovery::Reconnect, Recovery::Unpower, Recovery::ResetCard}));
  EXPECT_TRUE(r.tr->Done());
}

TEST(ACR1252, ReacquireFailuresRetryThenMoveOn) {
  FastChecks fast;
  LogCapture logs;
  Rig r("ACS ACR1252");
  // The reconnect step finds no chip twice, then no reader: it gives up and
  // the unpower step gets the chip back.
  r.tr->reacquire_errors = {base::Error(ErrNoChip), base::Error(ErrNoChip), base::Error(ErrNoReader)};
  r.tr->Expect(kGetPICC, "90 00").Expect(kGetUID, kHeld + " 90 00").Expect(kReadPage0, kChipPages);
  acr1252Driver d(*r.tag);
  ASSERT_TRUE(d.reacquireHeldChip(kBg, H(kHeld)));
  EXPECT_EQ(r.tr->steps,
            (std::vector<Recovery>{Recovery::Reconnect, Recovery::Reconnect, Recovery::Reconnect, Recovery::Unpower}));
  EXPECT_TRUE(
      logs.Has("the reconnect step did not get the chip back: taking the card again (reconnect): nfc: no "
               "PC/SC reader found"))
      << logs.All();
  EXPECT_TRUE(logs.Has("the unpower step got the chip back")) << logs.All();
  EXPECT_TRUE(r.tr->Done());
}

TEST(ACR1252, ReacquireGivesUpWhenTheWindowCloses) {
  FastChecks fast;
  // Shortens the time each step may keep trying, so that running out of time can be tested
  // quickly.
  checkTiming().window = std::chrono::milliseconds(20);
  Rig r("ACS ACR1252");
  // The list is long so that time runs out before the errors do; an empty list would let an
  // attempt succeed. The card is never taken, so no UID read is scripted, and the last error names
  // the reset card step.
  for (int i = 0; i < 10000; ++i) r.tr->reacquire_errors.push_back(base::Error(ErrNoChip));
  r.tr->Expect(kGetPICC, "90 00");
  acr1252Driver d(*r.tag);
  auto st = d.reacquireHeldChip(kBg, H(kHeld));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSessionLost));
  EXPECT_EQ(st.error().message(),
            "nfc: the reader session did not come back after the stacked-chip check: tried reconnect, then unpower, "
            "then reset card and the reader still would not read the chip: taking the card again (reset card): nfc: "
            "no chip on the reader");
}

// Cancellation is neither retried like a missing chip nor answered with a harder step. It comes
// back under its own kind and not as a lost session, so the caller can see that it ended the work
// itself.
TEST(ACR1252, CancelledContextAbortsTheLadder) {
  FastChecks fast;
  Rig r("ACS ACR1252");
  r.tr->reacquire_errors = {base::Error(base::ErrCanceled)};
  r.tr->Expect(kGetPICC, "90 00");
  acr1252Driver d(*r.tag);
  auto st = d.reacquireHeldChip(kBg, H(kHeld));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_EQ(r.tr->steps, std::vector<Recovery>{Recovery::Reconnect});
}

// One sweep that nobody answers, and the reconnect step bringing the chip back.
void ExpectSilentSweep(ScriptedTransport& tr) {
  // Silence to the first REQA leaves nothing to select or halt, but the field, the session and the
  // chip still go through the full clean-up. There is no opening UID read here, since the caller
  // scripts that once for the whole check.
  tr.Expect(kStart, kP3OK)
      .Expect(kSwitch, kP3OK)
      .Expect(kRFCycle, kP3OK)
      .Expect(REQA(), kP3Silent)
      .Expect(kRFCycle, kP3OK)
      .Expect(kEnd, kP3OK)
      .Expect(kGetPICC, "90 00")
      .Expect(kGetUID, kHeld + " 90 00")
      .Expect(kReadPage0, kChipPages);
}

// After the RF cycle the held chip answers REQA like any other: a sweep that
// did not hear it is repeated, three sweeps in all, then the check refuses.
TEST(ACR1252, SingleChipNeedsTheHeldChipToAnswer) {
  // Up to three silent sweeps are scripted, followed by one that hears the chip if then_held is
  // set. Otherwise failure feedback comes next, so it is expected once per check and not after
  // each sweep.
  struct Case {
    std::string name;
    int silent_sweeps;
    bool then_held;
  } cases[] = {
      {"second sweep hears the held chip", 1, true},
      {"third sweep hears the held chip", 2, true},
      {"no sweep hears anything", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastChecks fast;
    LogCapture logs;
    Rig r("ACS ACR1252");
    r.tr->Expect(kGetUID, kHeld + " 90 00");
    for (int i = 0; i < c.silent_sweeps; ++i) ExpectSilentSweep(*r.tr);
    if (c.then_held) {
      ExpectSweepOfTheHeldChip(*r.tr, "90 00");
    } else {
      r.tr->Expect(kFailureFeedback, "90 00");
    }
    auto st = r.tag->EnsureSingleChip(kBg);
    if (c.then_held) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(logs.Has("single chip 04A2241A2B6080 confirmed")) << logs.All();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrHeldChipUnheard));
      EXPECT_EQ(st.error().message(),
                "nfc: the chip on the reader did not answer the field sweep: chip 04A2241A2B6080 never answered a "
                "sweep made after the field was reset, so the sweep cannot show that no other chip is there");
      EXPECT_FALSE(logs.Has("confirmed")) << logs.All();
    }
    EXPECT_TRUE(logs.Has("chip 04A2241A2B6080 did not answer the field sweep; sweeping again")) << logs.All();
    // Every sweep, silent or not, needs one reconnect: 1 + 1 = 2 steps for the first row, 2 + 1 =
    // 3 for the second and 3 + 0 = 3 for the last.
    EXPECT_EQ(r.tr->steps.size(), static_cast<std::size_t>(c.silent_sweeps + (c.then_held ? 1 : 0)));
    EXPECT_TRUE(r.tr->Done()) << r.tr->Left() << " left";
  }
}

// A context that ends after the n-th APDU of the sweep: the field is
// restored, the transparent session ended and polling resumed on a context
// of their own; the recovery ladder does not run.
TEST(ACR1252, CancelledSweepPutsTheReaderBack) {
  // Thirteen exchanges, the last two being the clean-up. The limits 2, 11 and 12 used further down
  // are positions in this list, so adding or removing an entry means adjusting them.
  const std::vector<std::pair<std::string, std::string>> sweep = {
      {kGetUID, kHeld + " 90 00"},
      {kStart, kP3OK},
      {kSwitch, kP3OK},
      {kRFCycle, kP3OK},
      {REQA(), kATQA},
      {AntiColl("93"), Answer(kLevel1)},
      {Select("93", kLevel1), Answer("04")},
      {AntiColl("95"), Answer(kLevel2)},
      {Select("95", kLevel2), Answer("00")},
      {kHalt, kP3Silent},
      {REQA(), kP3Silent},
      {kRFCycle, kP3OK},  // restoring the field
      {kEnd, kP3OK},
  };
  const std::vector<std::pair<std::string, std::string>> nudge = {{kGetPICC, "90 FF"}, {"FF 00 51 FF 00", "90 FF"}};
  for (std::size_t cancel_after = 1; cancel_after <= sweep.size(); ++cancel_after) {
    SCOPED_TRACE(cancel_after);
    FastChecks fast;
    Rig r("ACS ACR1252");
    // Starts with what went out before the cancel, then adds the clean-up still owed. Up to 11
    // both the RF cycle and the session end are missing, at 12 only the session end, at 13
    // neither. Cancelling after 4 gives 4 + 2 + 2 = 8 APDUs, the last two being the polling ones.
    // Cancelling after 1 owes nothing, because no session was open.
    std::vector<std::pair<std::string, std::string>> want(sweep.begin(),
                                                          sweep.begin() + static_cast<std::ptrdiff_t>(cancel_after));
    if (cancel_after >= 2) {  // the transparent session was started
      if (cancel_after <= 11) want.insert(want.end(), sweep.end() - 2, sweep.end());
      if (cancel_after == 12) want.push_back(sweep.back());
      want.insert(want.end(), nudge.begin(), nudge.end());
    }
    std::vector<std::string> want_hex;
    for (const auto& [apdu, answer] : want) {
      r.tr->Expect(apdu, answer);
      want_hex.push_back(SpacedHex(H(apdu)));
    }
    auto ctx = base::Context::WithCancel(kBg);
    r.tr->after_send = [&](std::size_t n) {
      if (n == cancel_after) ctx.Cancel();
    };
    auto st = r.tag->EnsureSingleChip(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
    std::vector<std::string> sent;
    for (const auto& b : r.tr->sent) sent.push_back(SpacedHex(b));
    EXPECT_EQ(sent, want_hex);
    // No step may be recorded: with the context ended, the reader is put back in order but the
    // card is not taken again.
    EXPECT_TRUE(r.tr->steps.empty());
  }
}

// An exchange that is not the Tag cannot re-take the session.
class PlainExchange : public exchange {
 public:
  // Keeps a reference and does not own the transport, so the transport must outlive this object;
  // the tests declare it first for that reason.
  explicit PlainExchange(ScriptedTransport& tr) : tr_(tr) {}
  base::Expected<Bytes> transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override {
    // A transport failure is returned as it is. Otherwise checkSW looks at the status bytes, so a
    // driver on top of this sees a refused command as an error, as with 63 00 in SignalFeedback.
    auto r = tr_.Transmit(ctx, apdu);
    if (!r) return r;
    return checkSW(*r);
  }

 private:
  ScriptedTransport& tr_;
};

// With no means of taking the card again there is no ladder to climb, so the single UID read
// decides. Neither the PICC parameter nor page 0 is touched, and the log says that the weaker
// check was used.
TEST(ACR1252, WithoutSessionControlOnlyTheUIDIsChecked) {
  FastChecks fast;
  LogCapture logs;
  ScriptedTransport tr;
  tr.Expect(kGetUID, kHeld + " 90 00");
  PlainExchange x(tr);
  acr1252Driver d(x);
  ASSERT_TRUE(d.reacquireHeldChip(kBg, H(kHeld)));
  EXPECT_TRUE(tr.Done());
  EXPECT_TRUE(
      logs.Has("this exchange cannot re-establish the card session after the sweep; falling back to the UID "
               "check alone"));
}

TEST(ACR1252, UIDIsLoggedWhenItChanges) {
  LogCapture logs;
  ScriptedTransport tr;
  tr.Expect(kGetUID, kHeld + " 90 00")
      .Expect(kGetUID, kHeld + " 90 00")
      .Expect(kGetUID, "1D 01 02 03 90 00")
      .Expect(kGetUID, "33 01 02 03 04 05 06 90 00");
  PlainExchange x(tr);
  acr1252Driver d(x);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.UID(kBg));
  const auto lines = logs.Lines();
  // Four reads give 1 + 0 + 2 + 1 lines: the repeated UID is not logged again, and the 4-byte one
  // brings an extra line about its length. An unknown first byte is noted in the text but is not
  // an error.
  ASSERT_EQ(lines.size(), 4u) << logs.All();
  EXPECT_EQ(lines[0],
            "held chip UID from FF CA 00 00 00: 04 A2 24 1A 2B 60 80 (7 bytes, uid0 first, manufacturer 04 NXP)");
  EXPECT_EQ(lines[1], "held chip UID from FF CA 00 00 00: 1D 01 02 03 (4 bytes, uid0 first, manufacturer 1D Fudan)");
  EXPECT_EQ(lines[2], "that UID is 4 bytes: an NTAG213 and the chips compatible with it answer with 7");
  EXPECT_EQ(lines[3],
            "held chip UID from FF CA 00 00 00: 33 01 02 03 04 05 06 (7 bytes, uid0 first, manufacturer 33 not a "
            "manufacturer this agent has seen, which is not by itself a fault)");
}

TEST(ACR1252, SignalFeedback) {
  LogCapture logs;
  ScriptedTransport tr;
  // The status 90 02 counts as success although its second byte is not 00, so no line may be
  // logged for it.
  tr.Expect(kSuccessFeedback, "90 02").Expect(kFailureFeedback, "90 00").Expect(kSuccessFeedback, "63 00");
  PlainExchange x(tr);
  acr1252Driver d(x);
  d.Signal(kBg, Signal::Success);
  d.Signal(kBg, Signal::Failure);
  // A value outside the known signals must send nothing: the script goes straight on to the next
  // success feedback, and an extra APDU would break it.
  d.Signal(kBg, static_cast<Signal>(7));
  EXPECT_TRUE(logs.Lines().empty()) << logs.All();
  d.Signal(kBg, Signal::Success);
  EXPECT_TRUE(
      logs.Has("reader feedback (FF 00 40 A8 04 01 01 02 01) failed, ignoring: nfc: card returned status 63 00"));
  EXPECT_TRUE(tr.Done());
}

// The first call cannot read the parameter, so it writes nothing, as there is no known value to
// restore. The second reads 8F and writes 8F back, which shows that the value comes from the
// reader and is not a fixed FF. Neither failure reaches the caller.
TEST(ACR1252, PollingNudgeFailuresAreOnlyLogged) {
  LogCapture logs;
  ScriptedTransport tr;
  tr.Expect(kGetPICC, "6D 00").Expect(kGetPICC, "90 8F").Expect("FF 00 51 8F 00", "6A 00");
  PlainExchange x(tr);
  acr1252Driver d(x);
  d.nudgeAutoPolling(kBg);
  d.nudgeAutoPolling(kBg);
  EXPECT_TRUE(
      logs.Has("reading the PICC operating parameter failed, leaving polling alone: nfc: card returned status "
               "6D 00"));
  EXPECT_TRUE(logs.Has("re-asserting automatic PICC polling failed, ignoring: nfc: card returned status 6A 00"));
  EXPECT_TRUE(tr.Done());
}

// ---- one WriteVerified, the whole conversation ----

const std::vector<std::string> kWriteAndVerify = {
    "FF CA 00 00 00",
    "FF B0 00 03 10",
    "FF D6 00 04 04 03 1B D1 01",
    "FF D6 00 05 04 17 55 04 63",
    "FF D6 00 06 04 6F 72 76 61",
    "FF D6 00 07 04 6E 65 2E 63",
    "FF D6 00 08 04 6F 6D 2F 76",
    "FF D6 00 09 04 2F 37 4B 51",
    "FF D6 00 0A 04 32 4D 39 58",
    "FF D6 00 0B 04 41 FE 00 00",
    "FF B0 00 04 10",
    "FF B0 00 08 10",
    "FF CA 00 00 00",
};

// What the simulated chip answers, so the conversation is checked end to end.
void ExpectWriteAndVerify(ScriptedTransport& tr) {
  tr.Expect(kGetUID, kHeld + " 90 00")
      .Expect("FF B0 00 03 10", "E1 10 12 00 00000000 00000000 00000000 90 00")
      .Expect("FF D6 00 04 04 03 1B D1 01", kOK)
      .Expect("FF D6 00 05 04 17 55 04 63", kOK)
      .Expect("FF D6 00 06 04 6F 72 76 61", kOK)
      .Expect("FF D6 00 07 04 6E 65 2E 63", kOK)
      .Expect("FF D6 00 08 04 6F 6D 2F 76", kOK)
      .Expect("FF D6 00 09 04 2F 37 4B 51", kOK)
      .Expect("FF D6 00 0A 04 32 4D 39 58", kOK)
      .Expect("FF D6 00 0B 04 41 FE 00 00", kOK)
      .Expect("FF B0 00 04 10", "03 1B D1 01 17 55 04 63 6F 72 76 61 6E 65 2E 63 90 00")
      .Expect("FF B0 00 08 10", "6F 6D 2F 76 2F 37 4B 51 32 4D 39 58 41 FE 00 00 90 00")
      .Expect(kGetUID, kHeld + " 90 00");
}

TEST(WriteVerified, WholeConversationOnTheACR122U) {
  FastChecks fast;
  Rig r("ACS ACR122U PICC Interface 00 00");
  r.tr->Expect(kGetUID, kHeld + " 90 00")
      .Expect(kList, kNoTargets)
      .Expect(kRFOff, kRFAck)
      .Expect(kRFOn, kRFAck)
      .Expect(kList, kHeldTarget)
      .Expect(kGetUID, kHeld + " 90 00");
  ExpectWriteAndVerify(*r.tr);
  auto url = r.tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://corvane.com/v/7KQ2M9XA");
  EXPECT_TRUE(r.tr->Done());
  // 6 APDUs for the stack check and 13 for the write and its verification, all on a single
  // connection.
  EXPECT_EQ(r.tr->sent.size(), 19u);
  EXPECT_EQ(r.tr->connects, 1);
}

TEST(WriteVerified, WholeConversationOnTheACR1252U) {
  FastChecks fast;
  Rig r("ACS ACR1252 1S CL Reader PICC 00 00");
  ExpectSingleChipCheck(*r.tr);
  ExpectWriteAndVerify(*r.tr);
  // Success feedback is expected only here, after the verified write. The stack check on its own
  // sends none when it passes, as StackCheckGoldenBytes shows.
  r.tr->Expect(kSuccessFeedback, "90 02");
  auto url = r.tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://corvane.com/v/7KQ2M9XA");
  EXPECT_TRUE(r.tr->Done()) << r.tr->Left() << " left";
  // 17 APDUs for the check, including the PICC parameter write, 13 for writing and verifying, and
  // 1 for the feedback.
  EXPECT_EQ(r.tr->sent.size(), 31u);
}

}  // namespace
}  // namespace nfc
