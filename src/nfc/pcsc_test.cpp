// The PC/SC transport and both drivers for real: pcscd with the vpcd virtual
// reader, and a virtual chip answering from the simulated reader.
#include "nfc/pcsc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nfc/memory_transport.h"
#include "nfc/scripted_test.h"
#include "nfc/testkit/pcscd.h"
#include "nfc/testkit/virtual_card.h"

namespace nfc {
namespace {

using testing::LogCapture;
using testkit::Pcscd;
using testkit::VirtualCard;

const base::Context kBg = base::Context::Background();
// An upper bound, not a fixed delay: the waiting loops below look again every 10 ms and stop as
// soon as the state they want is there.
constexpr auto kSettle = std::chrono::seconds(5);
const std::string k1252 = "ACS ACR1252 1S CL Reader PICC 00 00";
const std::string k122 = "ACS ACR122U PICC Interface 00 00";

// Gives each test its own pcscd and virtual chip. card_ answers from chip_, so a test sets the
// chip's behaviour and checks its pages and signals through chip_, while card_ puts it on the
// reader or lifts it. SetUp does not start pcscd, because each test chooses its reader model, and
// some change chip_ before inserting it.
class PCSC : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = (std::filesystem::temp_directory_path() / "pellion-nfc-pcscd.log").string();
    chip_ = NewSimulatedReader();
    card_ = std::make_unique<VirtualCard>(chip_);
  }
  void TearDown() override {
    card_.reset();
    pcscd_.Stop();
  }

  void StartReader(const std::string& model) {
    // An empty model starts pcscd without any reader, as NoReader needs.
    auto st = pcscd_.Start(model.empty() ? testkit::EmptyReaderFolder() : testkit::ReaderFolder(model), log_);
    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in
    // the same test may come from here.
    ASSERT_TRUE(st) << st.error().message();
  }
  void Insert() {
    auto st = card_->Insert(kSettle);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Connects once pcscd has noticed the chip (it polls the virtual reader).
  base::Status ConnectWhenPresent(PCSCTransport& t) {
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
      auto st = t.Connect(kBg);
      // Only ErrNoChip is worth another try; other errors go back at once. At the deadline the
      // last ErrNoChip is returned, so the caller's assertion shows it.
      if (st || !st.error().Is(ErrNoChip) || std::chrono::steady_clock::now() >= deadline) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // pcscd notices a lifted chip at its next poll of the reader.
  void WaitUntilPcscdSeesNoChip() {
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
      // A new transport each round: one that already holds a card returns success from Connect
      // without asking pcscd, and the loop would never see the chip go. Its destructor also closes
      // the session before the next look.
      PCSCTransport probe;
      auto st = probe.Connect(kBg);
      if (!st && st.error().Is(ErrNoChip)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pcscd still sees a chip";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string log_;
  Pcscd pcscd_;
  std::shared_ptr<MemoryTransport> chip_;
  std::unique_ptr<VirtualCard> card_;
};

// One ACR1252U shows up as two readers, told apart by the end of the name. "picc 00 01" is in
// lower case and fits only the second.
TEST_F(PCSC, ListsReadersAndPicksOneByHint) {
  StartReader("acr1252u");
  auto names = ListReaders();
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0], k1252);
  EXPECT_EQ((*names)[1], "ACS ACR1252 1S CL Reader PICC 00 01");
  EXPECT_EQ(DriverModelFor((*names)[0]), "ACR1252U");

  // The second slot listens on the next port.
  VirtualCard second(chip_, testkit::kVpcdPort + 1);
  ASSERT_TRUE(second.Insert(kSettle));
  PCSCTransport by_name("picc 00 01");
  ASSERT_TRUE(ConnectWhenPresent(by_name)) << "second slot";
  EXPECT_EQ(by_name.ReaderName(), "ACS ACR1252 1S CL Reader PICC 00 01");

  PCSCTransport first("");
  EXPECT_TRUE(first.Connect(kBg).error().Is(ErrNoChip));  // the first slot holds no chip
  // The name is set only once a session is open, so a reader that was chosen but held no chip
  // leaves it empty.
  EXPECT_EQ(first.ReaderName(), "");

  PCSCTransport none("omnikey");
  auto st = none.Connect(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoReader));
  EXPECT_EQ(st.error().message(),
            "nfc: no PC/SC reader found: no reader matching \"omnikey\" (found: ACS ACR1252 1S CL Reader PICC 00 00, "
            "ACS ACR1252 1S CL Reader PICC 00 01)");
}

TEST_F(PCSC, WriteVerifiedAndReadSerialOnTheACR1252U) {
  StartReader("acr1252u");
  Insert();
  chip_->SetPage(3, {0, 0, 0, 0});  // blank: the capability container is written too
  auto tr = std::make_shared<PCSCTransport>("1252");
  auto tag = std::move(*New({.Transport = tr, .Poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  EXPECT_EQ(tag->Model(), "ACR1252U");
  EXPECT_EQ(tag->ReaderName(), k1252);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://corvane.com/v/7KQ2M9XA");
  EXPECT_EQ(chip_->Writes(), 9);
  ASSERT_EQ(chip_->Signals().size(), 1u);
  EXPECT_EQ(chip_->Signals()[0], testing::H("FF 00 40 A8 04 01 01 02 01"));
  ASSERT_TRUE(tag->Close());

  // Close has released card and context, so this read works only if the Tag opens a new session by
  // itself.
  auto serial = tag->ReadSerial(kBg);
  ASSERT_TRUE(serial) << serial.error().message();
  EXPECT_EQ(*serial, "7KQ2M9XA");
}

TEST_F(PCSC, WriteVerifiedAndReadSerialOnTheACR122U) {
  StartReader("acr122u");
  Insert();
  auto tr = std::make_shared<PCSCTransport>();
  auto tag = std::move(*New({.Transport = tr, .Poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  EXPECT_EQ(tag->Model(), "ACR122U");
  EXPECT_EQ(tag->ReaderName(), k122);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message();
  ASSERT_TRUE(tag->Close());
  EXPECT_EQ(tag->ReadSerial(kBg).value(), "7KQ2M9XA");
  // Unlike the ACR1252U, this model is sent no signal after a good write.
  EXPECT_TRUE(chip_->Signals().empty());
}

// Two targets in the field must stop the write before it touches a page, hence zero writes. The
// reader still gets one signal, a different command from the one after a good write.
TEST_F(PCSC, StackedChipsAreRefused) {
  StartReader("acr1252u");
  chip_->Targets = 2;
  Insert();
  auto tr = std::make_shared<PCSCTransport>();
  auto tag = std::move(*New({.Transport = tr, .Poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrMultipleChips)) << url.error().message();
  EXPECT_EQ(chip_->Writes(), 0);
  EXPECT_EQ(chip_->Signals(), std::vector<Bytes>{testing::H("FF 00 40 54 04 05 01 01 01")});
}

TEST_F(PCSC, SessionLostAfterTheSweepIsRegainedByPoweringTheChipDown) {
  StartReader("acr1252u");
  chip_->DropCardOnTransparentSession = true;
  // The chip comes back only once it loses power. The reconnect step leaves it powered and so must
  // fail, and the unpower step after it must succeed; the two log lines prove that both were
  // tried.
  chip_->ReviveAt = Recovery::Unpower;
  Insert();
  LogCapture logs;
  auto tr = std::make_shared<PCSCTransport>();
  auto tag = std::move(*New({.Transport = tr, .Poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message() << "\n" << logs.All();
  EXPECT_TRUE(logs.Has("the reconnect step did not get the chip back")) << logs.All();
  EXPECT_TRUE(logs.Has("the unpower step got the chip back and the reader can read it")) << logs.All();
}

TEST_F(PCSC, ResetCardReconnectsInPlace) {
  StartReader("acr1252u");
  Insert();
  PCSCTransport t;
  ASSERT_TRUE(ConnectWhenPresent(t));
  // Counted before the reset, so that the later comparison sees only what Reacquire caused.
  const auto before = card_->Controls().size();
  ASSERT_TRUE(t.Reacquire(kBg, Recovery::ResetCard));
  auto uid = t.Transmit(kBg, testing::H("FF CA 00 00 00"));
  ASSERT_TRUE(uid) << uid.error().message();
  // Seven UID bytes, then the status word 90 00.
  EXPECT_EQ(SpacedHex(*uid), "04 A2 24 1A 2B 60 80 90 00");
  EXPECT_GT(card_->Controls().size(), before);  // the reader powered the chip down and up
  // This step closes the session with the chip left powered and connects again; the exchange after
  // it shows that the new handle works.
  ASSERT_TRUE(t.Reacquire(kBg, Recovery::Reconnect));
  ASSERT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")));
}

TEST_F(PCSC, NoReader) {
  StartReader("");
  auto names = ListReaders();
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().Is(ErrNoReader)) << names.error().message();
  PCSCTransport t;
  auto st = t.Connect(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoReader)) << st.error().message();
  auto tag = std::move(*New({.Transport = std::make_shared<PCSCTransport>()}));
  // Even with a minute to wait, the answer must be the missing reader and not a missing chip.
  EXPECT_TRUE(tag->WaitForCard(kBg, std::chrono::minutes(1)).error().Is(ErrNoReader));
}

TEST_F(PCSC, NoChip) {
  StartReader("acr122u");
  PCSCTransport t;
  auto st = t.Connect(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoChip)) << st.error().message();
  // The failed Connect left no card handle, so Transmit returns ErrNoChip without calling the
  // service.
  EXPECT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")).error().Is(ErrNoChip));
  auto tag = std::move(*New({.Transport = std::make_shared<PCSCTransport>()}));
  EXPECT_EQ(tag->WaitForCard(kBg, base::Duration::zero()).error().message(), "nfc: no chip on the reader (waited 0s)");
}

TEST_F(PCSC, ChipLiftedBetweenTwoAPDUs) {
  StartReader("acr122u");
  Insert();
  PCSCTransport t;
  ASSERT_TRUE(ConnectWhenPresent(t));
  // One APDU still gets through: the UID read succeeds and the page read after it meets an empty
  // reader.
  card_->LiftAfter(1);
  ASSERT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")));
  auto lost = t.Transmit(kBg, testing::H("FF B0 00 04 10"));
  ASSERT_FALSE(lost) << SpacedHex(*lost);
  EXPECT_TRUE(lost.error().Is(ErrChipRemoved)) << lost.error().message();
  // The card session went with the chip.
  EXPECT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")).error().Is(ErrNoChip));

  // pcscd must see the empty reader first. If the chip came back between two polls, pcscd could
  // miss that it had ever left.
  WaitUntilPcscdSeesNoChip();
  Insert();
  ASSERT_TRUE(ConnectWhenPresent(t));  // a new card session
  EXPECT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")));
}

// Here the command reaches the chip and only its answer is missing, whereas in the test above the
// chip is gone before the command is sent. Both must end in ErrChipRemoved and close the session.
TEST_F(PCSC, ChipLiftedWhileTheReaderWaitsForItsAnswer) {
  StartReader("acr122u");
  chip_->RemoveAfterWrites = 1;  // the chip goes with the first page write unanswered
  Insert();
  PCSCTransport t;
  ASSERT_TRUE(ConnectWhenPresent(t));
  auto lost = t.Transmit(kBg, testing::H("FF D6 00 04 04 01 02 03 04"));
  ASSERT_FALSE(lost) << SpacedHex(*lost);
  EXPECT_TRUE(lost.error().Is(ErrChipRemoved)) << lost.error().message();
  EXPECT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")).error().Is(ErrNoChip));
}

TEST_F(PCSC, ChipLiftedMidWriteThroughTheTag) {
  StartReader("acr122u");
  Insert();
  auto tag = std::move(*New({.Transport = std::make_shared<PCSCTransport>(), .Poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  // Six APDUs of the stacked-chip check, the UID, the capability container,
  // pages 4 and 5; then the chip is gone.
  card_->LiftAfter(10);
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Is(ErrChipRemoved)) << url.error().message();
  EXPECT_EQ(chip_->ReadPage(5), (MemoryTransport::Page{0x17, 0x55, 0x04, 0x63}));
  EXPECT_EQ(chip_->ReadPage(6), (MemoryTransport::Page{}));

  // With a wait of zero the Tag does not give pcscd time to notice the lift, so the test does.
  WaitUntilPcscdSeesNoChip();
  auto waited = tag->WaitForCard(kBg, base::Duration::zero());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrNoChip)) << waited.error().message();
}

TEST_F(PCSC, ServiceStoppedAndBack) {
  StartReader("acr122u");
  Insert();
  PCSCTransport t;
  ASSERT_TRUE(ConnectWhenPresent(t));
  card_->Remove();
  pcscd_.Stop();

  // This drops the card handle but keeps the old context. The Connect that follows finds that
  // context dead, tries once with a new one and then reports the service as unavailable.
  EXPECT_FALSE(t.Transmit(kBg, testing::H("FF CA 00 00 00")));
  auto st = t.Connect(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoReader)) << st.error().message();
  EXPECT_NE(st.error().message().find("PC/SC service unavailable"), std::string::npos) << st.error().message();
  // ListReaders uses a context of its own, so it shows the same error text without any state left
  // over from the transport.
  auto names = ListReaders();
  ASSERT_FALSE(names);
  EXPECT_NE(names.error().message().find("nfc: no PC/SC reader found: PC/SC service unavailable: "), std::string::npos)
      << names.error().message();

  StartReader("acr122u");
  Insert();
  ASSERT_TRUE(ConnectWhenPresent(t));  // a new context
  EXPECT_TRUE(t.Transmit(kBg, testing::H("FF CA 00 00 00")));
}

// The service going away ends the card session with a failure that is not a
// lifted chip; once it is back with the chip still there, the Tag connects
// again instead of reporting no chip.
TEST_F(PCSC, TagConnectsAgainAfterTheServiceEndedItsSession) {
  StartReader("acr122u");
  Insert();
  auto tag = std::move(*New({.Transport = std::make_shared<PCSCTransport>(), .Poll = std::chrono::milliseconds(20)}));
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  // Proves that the session works before the service is stopped, so the next failure can only come
  // from the stop.
  ASSERT_TRUE(tag->UID(kBg));
  card_->Remove();
  pcscd_.Stop();
  auto gone = tag->UID(kBg);
  ASSERT_FALSE(gone);
  // Either kind would tell the caller that the chip had left, when it is the service that went
  // away.
  EXPECT_FALSE(gone.error().Is(ErrNoChip)) << gone.error().message();
  EXPECT_FALSE(gone.error().Is(ErrChipRemoved)) << gone.error().message();

  StartReader("acr122u");
  Insert();
  ASSERT_TRUE(tag->WaitForCard(kBg, kSettle));
  auto uid = tag->UID(kBg);
  ASSERT_TRUE(uid) << uid.error().message();
  // The same seven bytes as in the raw answer to FF CA 00 00 00, without the status word.
  EXPECT_EQ(Hex(*uid), "04A2241A2B6080");
}

// No chip is inserted, so Connect and Transmit would give ErrNoChip if they looked at the card
// first. Getting ErrCanceled shows that each call checks its context before doing anything else.
TEST_F(PCSC, EndedContextIsReturned) {
  StartReader("acr122u");
  PCSCTransport t;
  auto ctx = base::Context::WithCancel(kBg);
  ctx.Cancel();
  EXPECT_TRUE(t.Connect(ctx).error().Is(base::ErrCanceled));
  EXPECT_TRUE(t.Transmit(ctx, testing::H("FF CA 00 00 00")).error().Is(base::ErrCanceled));
  EXPECT_TRUE(t.Reacquire(ctx, Recovery::Unpower).error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace nfc
