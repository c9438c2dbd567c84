// The built pellion-station on a reader behind the real PC/SC service: pcscd
// with the vpcd virtual reader, and a virtual chip whose memory the test
// reads itself. Both reader models; two chips in the field; a lifted chip;
// Ctrl+C while the station waits for a chip; pcscd restarted mid-session.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "binding/http.h"
#include "binding/mock_process_test_util.h"
#include "nfc/memory_transport.h"
#include "nfc/pcsc.h"
#include "nfc/testkit/pcscd.h"
#include "nfc/testkit/virtual_card.h"
#include "station_process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Station;

constexpr auto kSettle = 10s;
const std::string kPrefix = "https://rx.example.org/t/";

// The chip's user memory holds the TLV of one short URI record with
// "https://" abbreviated, and the terminator.
std::vector<std::uint8_t> tlvFor(const std::string& url) {
  std::string rest = url.substr(8);
  std::vector<std::uint8_t> rec = {0xD1, 0x01, static_cast<std::uint8_t>(rest.size() + 1), 0x55, 0x04};
  rec.insert(rec.end(), rest.begin(), rest.end());
  std::vector<std::uint8_t> tlv = {0x03, static_cast<std::uint8_t>(rec.size())};
  tlv.insert(tlv.end(), rec.begin(), rec.end());
  tlv.push_back(0xFE);
  return tlv;
}

class ChipModesPCSC : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::temp_directory_path() / ("pellion-modes-pcsc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "pellion-agent.json") << R"({"api_key": "k", "tag_url_prefix": ")" << kPrefix << R"("})";
    mock_ = binding::testing::MockProcess::Start(PELLION_MOCK_BIN);
    ASSERT_NE(mock_, nullptr);
    chip_ = nfc::NewSimulatedReader();
    card_ = std::make_unique<nfc::testkit::VirtualCard>(chip_);
    StartPcscd();
  }
  void TearDown() override {
    card_.reset();
    pcscd_.Stop();
    mock_.reset();
    fs::remove_all(dir_);
  }
  void StartPcscd() {
    auto st = pcscd_.Start(nfc::testkit::ReaderFolder(GetParam()), (dir_ / "pcscd.log").string());
    ASSERT_TRUE(st) << st.error().message();
  }
  void Insert() {
    auto st = card_->Insert(kSettle);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Lifts the chip and waits until pcscd's next poll has noticed.
  void Lift() {
    card_->Remove();
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
      nfc::PCSCTransport probe;
      auto st = probe.Connect(base::Context::Background());
      if (!st && st.error().Is(nfc::ErrNoChip)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pcscd still sees a chip";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> a = {"--station",     "S1",
                                  "--endpoint",    mock_->URL(),
                                  "--ledger-file", (dir_ / "ledger.jsonl").string(),
                                  "--queue-file",  (dir_ / "queue.jsonl").string(),
                                  "--sim"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::vector<std::string> BlankArgs(std::string timeout = "30s") {
    return Args(
        {"--write-blank", "--nfc-reader", GetParam() == "acr122u" ? "ACR122U" : "ACR1252", "--chip-timeout", timeout});
  }
  int MockSaid(const std::string& text) {
    std::string log = mock_->Log();
    int n = 0;
    for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  bool Carries(const std::string& url) {
    auto want = tlvFor(url);
    auto mem = chip_->UserMemory();
    return mem.size() >= want.size() && std::equal(want.begin(), want.end(), mem.begin());
  }
  std::string Ledger() {
    std::ifstream in(dir_ / "ledger.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  nfc::testkit::Pcscd pcscd_;
  std::unique_ptr<binding::testing::MockProcess> mock_;
  std::shared_ptr<nfc::MemoryTransport> chip_;
  std::unique_ptr<nfc::testkit::VirtualCard> card_;
};

TEST_P(ChipModesPCSC, FillIsWrittenOnTheChipAndBound) {
  Insert();
  Station s(BlankArgs(), dir_);
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s.WaitForErr("[post] ok serial=TEST000W")) << s.Err();
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_EQ(chip_->ReadPage(3), (nfc::MemoryTransport::Page{0xE1, 0x10, 0x12, 0x00}));
  EXPECT_TRUE(Carries(kPrefix + "TEST000W"));
  EXPECT_EQ(MockSaid("[bind] serial=TEST000W rx=RX1 ndc=00002 station=S1"), 1);
  EXPECT_EQ(MockSaid("[bind] "), 1);
  EXPECT_NE(Ledger().find("TEST000W"), std::string::npos);
}

TEST_P(ChipModesPCSC, TwoChipsAreRefusedWithTheOtherUID) {
  chip_->Update([](nfc::MemoryTransport& t) { t.Targets = 2; });
  Insert();
  Station s(BlankArgs(), dir_);
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s.WaitForErr("spent, discard it and rescan the fill")) << s.Err();
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Err().find("[chip] REFUSED serial=TEST000W: "), std::string::npos) << s.Err();
  // The ACR122U's field sweep identifies the other chip; the ACR1252U's
  // anticollision may only see that two chips answered.
  if (GetParam() == "acr122u") {
    EXPECT_NE(s.Err().find("05A2241A2B6080"), std::string::npos) << s.Err();
  }
  EXPECT_EQ(chip_->Writes(), 0);
  EXPECT_EQ(MockSaid("[bind] "), 0);
  EXPECT_NE(Ledger().find("TEST000W"), std::string::npos) << "the serial is spent";
}

TEST_P(ChipModesPCSC, LiftedChipThenTheNextFillWorks) {
  Insert();
  Station s(BlankArgs("5s"), dir_);
  // Lifted in the middle of the page writes.
  chip_->Update([](nfc::MemoryTransport& t) { t.RemoveAfterWrites = 3; });
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s.WaitForErr("[write] FAILED serial=TEST000W: ")) << s.Err();
  Lift();
  chip_->Update([](nfc::MemoryTransport& t) { t.RemoveAfterWrites = 0; });
  Insert();
  s.Write("PX|RX2|00003|take two\n");
  ASSERT_TRUE(s.WaitForErr("[post] ok serial=TEST001X")) << s.Err();
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_EQ(MockSaid("[bind] serial=TEST000W"), 0);
  EXPECT_EQ(MockSaid("[bind] serial=TEST001X rx=RX2"), 1);
  EXPECT_TRUE(Carries(kPrefix + "TEST001X"));
}

TEST_P(ChipModesPCSC, CtrlCWhileWaitingForAChip) {
  Station s(BlankArgs("60s"), dir_);
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s.WaitForErr("[chip] place a blank chip on the reader (waiting up to 1m0s)")) << s.Err();
  s.Signal(SIGINT);
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Err().find("[stop] signal received, shutting down"), std::string::npos);
  EXPECT_NE(s.Err().find("[chip] shutting down — serial=TEST000W spent, discard it and rescan the fill"),
            std::string::npos)
      << s.Err();
  EXPECT_NE(s.Err().find("[stop] scanner closed; final queue drain"), std::string::npos);
  EXPECT_EQ(MockSaid("[bind] "), 0);
}

TEST_P(ChipModesPCSC, CtrlCDuringTheWrite) {
  Insert();
  Station s(BlankArgs(), dir_);
  // The chip itself presses Ctrl+C as its first page is written.
  auto pressed = std::make_shared<std::atomic<bool>>(false);
  chip_->Update([&s, pressed](nfc::MemoryTransport& t) {
    t.AfterWrite = [&s, pressed](std::uint8_t page, nfc::MemoryTransport::Page&) {
      if (page >= 4 && !pressed->exchange(true)) s.Signal(SIGINT);
    };
  });
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_TRUE(pressed->load());
  EXPECT_NE(s.Err().find("[stop] signal received, shutting down"), std::string::npos);
  std::size_t drains = 0;
  for (const auto& l : s.LogLines()) drains += l == "[stop] scanner closed; final queue drain";
  EXPECT_EQ(drains, 1u) << s.Err();
  // Either the write was stopped, and nothing is bound, or it had been
  // verified before the stop reached it, and then the chip carries it.
  if (s.Err().find("[write] ok serial=TEST000W") == std::string::npos) {
    EXPECT_NE(s.Err().find("[write] FAILED serial=TEST000W: shutting down — "), std::string::npos) << s.Err();
    EXPECT_EQ(MockSaid("[bind] "), 0);
  } else {
    EXPECT_TRUE(Carries(kPrefix + "TEST000W"));
  }
  chip_->Update([](nfc::MemoryTransport& t) { t.AfterWrite = nullptr; });
}

TEST_P(ChipModesPCSC, PcscdRestartedBetweenFills) {
  Insert();
  Station s(BlankArgs("2s"), dir_);
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s.WaitForErr("[post] ok serial=TEST000W")) << s.Err();
  card_->Remove();
  pcscd_.Stop();
  s.Write("PX|RX2|00003|take two\n");
  ASSERT_TRUE(s.WaitForErr("serial=TEST001X spent, discard it and rescan the fill")) << s.Err();
  StartPcscd();
  // A fresh blank chip.
  chip_ = nfc::NewSimulatedReader();
  card_ = std::make_unique<nfc::testkit::VirtualCard>(chip_);
  Insert();
  s.Write("PX|RX3|00004|take three\n");
  ASSERT_TRUE(s.WaitForErr("[post] ok serial=TEST002Y")) << s.Err();
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_TRUE(Carries(kPrefix + "TEST002Y"));
  EXPECT_EQ(MockSaid("[bind] serial=TEST001X"), 0);
}

TEST_P(ChipModesPCSC, ReleaseSessionThroughTheReader) {
  // A vial filled a moment ago: its chip carries the serial, bound at the mock.
  Insert();
  {
    Station fill(BlankArgs(), dir_);
    fill.Write("PX|RX1|00002|take one\n");
    ASSERT_TRUE(fill.WaitForErr("[post] ok serial=TEST000W")) << fill.Err();
    fill.CloseInput();
    ASSERT_EQ(fill.Wait(), 0);
  }
  Station s(Args({"--release", "--nfc-reader", GetParam() == "acr122u" ? "ACR122U" : "ACR1252"}), dir_);
  s.Write("\nv\n2\ny\nq\n");
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_NE(s.Out().find("     voided     1\n"), std::string::npos) << s.Out() << s.Err();
  EXPECT_EQ(MockSaid("[void] serial=TEST000W reason=wrong_drug station=S1"), 1);
}

// A station that writes chips, with its screen on a port of its own; the
// page's requests posted as the page posts them.
class ArmedPCSC : public ChipModesPCSC {
 protected:
  std::unique_ptr<Station> StartScreen() {
    port_ = binding::testing::FreePort();
    auto args = BlankArgs();
    args.insert(args.end(), {"--ui", "--ui-port", std::to_string(port_)});
    auto s = std::make_unique<Station>(args, dir_);
    EXPECT_TRUE(s->WaitForErr("[ui] station UI on")) << s->Err();
    return s;
  }
  // The status the station answers; retried while the station flow is
  // not yet taking requests.
  int Post(const std::string& path, const std::string& body) {
    auto http = binding::NewHttpClient();
    const auto until = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
      auto r = http->Do(
          base::Context::Background(),
          {"POST", "http://127.0.0.1:" + std::to_string(port_) + path, {{"Content-Type", "application/json"}}, body});
      int status = r ? r->status : 0;
      if (status != 503 && status != 0) return status;
      if (std::chrono::steady_clock::now() > until) return status;
      std::this_thread::sleep_for(50ms);
    }
  }
  int port_ = 0;
};

TEST_P(ArmedPCSC, ArmedReleaseByTapAndBySticker) {
  Insert();
  auto s = StartScreen();
  s->Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s->WaitForErr("[post] ok serial=TEST000W")) << s->Err();
  Lift();

  // Armed, then the vial is laid on the reader.
  ASSERT_EQ(Post("/arm", R"({"armed":true})"), 200);
  ASSERT_TRUE(s->WaitForErr("[start] armed: the next chip tapped, or sticker code scanned, is released")) << s->Err();
  Insert();
  ASSERT_TRUE(s->WaitForErr("[release] ok serial=TEST000W reason=other (one-click)")) << s->Err();
  EXPECT_NE(s->Err().find("[chip] serial=TEST000W"), std::string::npos);
  EXPECT_EQ(MockSaid("[release] serial=TEST000W reason=other station=S1"), 1);
  ASSERT_TRUE(s->WaitForErr("[stop] armed release off")) << s->Err();

  // The next vial is filled on the same chip, lifted, and released by its
  // sticker's code.
  s->Write("PX|RX2|00003|take two\n");
  ASSERT_TRUE(s->WaitForErr("[post] ok serial=TEST001X")) << s->Err();
  Lift();
  ASSERT_EQ(Post("/arm", R"({"armed":true})"), 200);
  s->Write("TEST001X\n");
  ASSERT_TRUE(s->WaitForErr("[release] ok serial=TEST001X reason=other (one-click)")) << s->Err();
  EXPECT_NE(s->Err().find("[release] armed: sticker code TEST001X scanned"), std::string::npos);
  EXPECT_EQ(MockSaid("[release] serial=TEST001X reason=other station=S1"), 1);
  s->CloseInput();
  ASSERT_EQ(s->Wait(), 0) << s->Err();
}

// The window closes with no vial shown; a chip laid down afterwards is not
// released, and release mode then finds it still linked.
TEST_P(ArmedPCSC, TheArmedWindowClosesAndALateChipIsNotReleased) {
  if (GetParam() != "acr1252u") GTEST_SKIP() << "the window is the station's, whatever the reader; one minute once";
  Insert();
  auto s = StartScreen();
  s->Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s->WaitForErr("[post] ok serial=TEST000W")) << s->Err();
  Lift();
  ASSERT_EQ(Post("/arm", R"({"armed":true})"), 200);
  ASSERT_TRUE(s->WaitForErr("[start] armed: the next chip tapped")) << s->Err();
  ASSERT_TRUE(s->WaitForErr("[stop] armed release off", 120s)) << s->Err();
  Insert();
  ASSERT_EQ(Post("/mode", R"({"mode":"release"})"), 200);
  ASSERT_TRUE(s->WaitForErr("[lookup] bound serial=TEST000W rx=RX1")) << s->Err();
  EXPECT_EQ(MockSaid("[release] "), 0);
  EXPECT_EQ(s->Err().find("one-click"), std::string::npos);
  s->CloseInput();
  ASSERT_EQ(s->Wait(), 0) << s->Err();
}

INSTANTIATE_TEST_SUITE_P(Readers, ArmedPCSC, ::testing::Values("acr122u", "acr1252u"));

INSTANTIATE_TEST_SUITE_P(Readers, ChipModesPCSC, ::testing::Values("acr122u", "acr1252u"));

}  // namespace
