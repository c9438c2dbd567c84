// The built pellion-station on a reader behind the real PC/SC service: pcscd
// with the vpcd virtual reader, and a virtual chip whose memory the test
// reads itself. Both reader models; two chips in the field; a lifted chip;
// Ctrl+C while the station waits for a chip; pcscd restarted mid-session; a
// batch void and the pharmacy name from the station screen.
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
#include "tests/station_events_test_util.h"
#include "tests/station_process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Station;
using agent::testing::StationEvents;
using json = nlohmann::json;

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
  // The "y" counts only once the void question is on the screen.
  s.Write("\nv\n2\n");
  EXPECT_TRUE(s.WaitForOut("  type y to confirm, anything else to skip> ")) << s.Out() << s.Err();
  s.Write("y\nq\n");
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
  ASSERT_TRUE(s->WaitForErr("[lookup] bound serial=TEST000W rx=\"RX1\"")) << s->Err();
  EXPECT_EQ(MockSaid("[release] "), 0);
  EXPECT_EQ(s->Err().find("one-click"), std::string::npos);
  s->CloseInput();
  ASSERT_EQ(s->Wait(), 0) << s->Err();
}

INSTANTIATE_TEST_SUITE_P(Readers, ArmedPCSC, ::testing::Values("acr122u", "acr1252u"));

// The station screen's requests, posted as the page posts them.
struct Answer {
  int status = 0;
  std::string body;
};
Answer post(int port, const std::string& path, const json& body) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(60));
  auto r = http.Post(path.c_str(), body.dump(), "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

// A station in blank-chip mode with its screen on, the chip on pcscd.
struct ScreenStation {
  int port = 0;
  std::unique_ptr<Station> station;
  std::unique_ptr<StationEvents> events;
};

class BatchPCSC : public ChipModesPCSC {
 protected:
  ScreenStation StartScreen() {
    ScreenStation st;
    for (int attempt = 0; attempt < 5 && !st.events; ++attempt) {
      st.port = binding::testing::FreePort();
      auto args = BlankArgs();
      args.insert(args.end(), {"--ui", "--ui-port", std::to_string(st.port)});
      st.station = std::make_unique<Station>(args, dir_);
      if (st.station->WaitForErr("[ui] station UI on") && binding::testing::CanConnect(st.port)) {
        st.events = std::make_unique<StationEvents>(st.port, std::chrono::seconds(60));
        // The controls and the reader arrive as two settings records; the
        // batch needs both.
        if (!st.events->Await("settings", [](const json& r) { return r["controls"] == true && r["tap"] == true; })) {
          st.events.reset();
        }
      }
    }
    EXPECT_TRUE(st.events) << (st.station ? st.station->Err() : "");
    return st;
  }
  // Writes the vial's chip as the station's fills write it. The chip is off
  // the reader while its memory changes.
  void Encode(const std::string& serial) {
    card_->Remove();
    auto staged = nfc::NewSimulatedReader();
    nfc::Config c;
    c.Transport = staged;
    c.URLPrefix = kPrefix;
    auto tag = nfc::New(std::move(c));
    ASSERT_TRUE(tag.has_value());
    ASSERT_TRUE((*tag)->Write(base::Context::Background(), serial).has_value());
    (void)(*tag)->Close();
    for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) chip_->SetPage(p, staged->ReadPage(p));
  }
  // Lays the vial down until the station has handled it, then lifts it. A
  // vial laid down again before the station saw the last one go is only
  // lifted and laid down once more, as an operator would.
  void Vial(Station& s, const std::string& serial, const std::string& handled) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(Encode(serial));
      ASSERT_NO_FATAL_FAILURE(Insert());
      bool done = s.WaitForErr(handled, 30s);
      ASSERT_NO_FATAL_FAILURE(Lift());
      std::this_thread::sleep_for(3s);  // the station looks for a lifted vial about once a second
      if (done) return;
    }
    FAIL() << "never handled: " << serial << "\n" << s.Err();
  }
  void Bind(const std::string& serial) {
    httplib::Client http("127.0.0.1", mock_->Port());
    std::string body = R"({"serial":")" + serial + R"(","rx_number":"RX-)" + serial +
                       R"(","ndc":"00002","sig":"take one","paired_at":"2025-03-04T09:15:02-05:00","station_id":"x"})";
    auto r = http.Post("/api/bindings", body, "application/json");
    ASSERT_TRUE(r && r->status == 201);
  }
};

// One vial voided, one already free, and one while the cloud answers 500:
// a row each and the summary's counts.
TEST_P(BatchPCSC, ThreeVialsOneRowEach) {
  Bind("TEST000W");  // TEST001X is known to the mock and free
  Bind("TEST002Y");
  ScreenStation st = StartScreen();
  ASSERT_TRUE(st.events);
  Station& s = *st.station;
  ASSERT_EQ(post(st.port, "/mode", {{"mode", "batch_void"}, {"reason", "returned_to_stock"}}).status, 200);
  ASSERT_TRUE(st.events->Await("batch", [](const json& b) { return b["running"] == true; })) << s.Err();

  ASSERT_NO_FATAL_FAILURE(Vial(s, "TEST000W", "[void] ok serial=TEST000W reason=returned_to_stock (1 voided)"));
  EXPECT_EQ(MockSaid("[void] serial=TEST000W reason=returned_to_stock station=S1"), 1);
  ASSERT_NO_FATAL_FAILURE(Vial(s, "TEST001X", "[lookup] REFUSED serial=TEST001X: not currently bound"));

  // The cloud now answers every request with 500.
  const int port = mock_->Port();
  mock_->Stop();
  mock_ = binding::testing::MockProcess::StartOn(PELLION_MOCK_BIN, port, {"--fail"});
  ASSERT_NE(mock_, nullptr);
  ASSERT_NO_FATAL_FAILURE(Vial(s, "TEST002Y", "[queue] offline void serial=TEST002Y reason=returned_to_stock: "));
  EXPECT_NE(s.Err().find("[lookup] OFFLINE serial=TEST002Y: "), std::string::npos) << s.Err();

  ASSERT_EQ(post(st.port, "/mode", {{"mode", "fill"}}).status, 200);
  auto done = st.events->Await("batch", [](const json& b) { return b.value("done", false); });
  ASSERT_TRUE(done) << s.Err();
  EXPECT_EQ((*done)["voided"], 1);
  EXPECT_EQ((*done)["queued"], 1);
  EXPECT_EQ((*done)["failed"], 1);
  ASSERT_EQ((*done)["rows"].size(), 3u) << done->dump();
  const std::pair<const char*, const char*> rows[] = {
      {"TEST000W", "voided"}, {"TEST001X", "failed"}, {"TEST002Y", "queued"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*done)["rows"][i]["serial"], rows[i].first);
    EXPECT_EQ((*done)["rows"][i]["status"], rows[i].second);
  }
  EXPECT_EQ((*done)["rows"][0]["rx"], "RX-TEST000W");
  EXPECT_EQ((*done)["message"],
            "2 chips retired under returned to stock (unclaimed). Put every chip in the HIPAA trash with its label. A "
            "retired serial is never issued to another vial. 1 of them is saved on this station and goes up when the "
            "connection is back. 1 was not retired and is listed below. Set that vial aside for the pharmacist.");
  ASSERT_TRUE(s.WaitForErr("[stop] batch void: voided=1 queued=1 failed=1")) << s.Err();
  // The queued void waits in the queue file for the cloud.
  std::ifstream queue(dir_ / "queue.jsonl");
  std::stringstream queued;
  queued << queue.rdbuf();
  EXPECT_NE(queued.str().find("TEST002Y"), std::string::npos);

  // A batch asked for under a reason the station does not know is refused:
  // the station stays filling and reads no chip.
  ASSERT_NO_FATAL_FAILURE(Encode("TEST003Z"));
  ASSERT_NO_FATAL_FAILURE(Insert());
  Answer unknown = post(st.port, "/mode", {{"mode", "batch_void"}, {"reason", "lost_it"}});
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(json::parse(unknown.body, nullptr, false).value("error", ""),
            "That is not a reason this station knows. Pick one from the list and start the batch again.");
  Answer still = post(st.port, "/mode", {{"mode", "fill"}});
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(json::parse(still.body, nullptr, false).value("mode", ""), "fill");
  std::this_thread::sleep_for(2s);  // long enough for a batch, had one started, to read the chip
  EXPECT_EQ(s.Err().find("serial=TEST003Z"), std::string::npos) << s.Err();

  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
  EXPECT_EQ(s.Err().find("Sanitizer"), std::string::npos) << s.Err();
}

// "Start batch" with the vial just filled still on the reader: the batch
// leaves its fresh link alone and asks for the vial to be lifted; placed
// again after that, it is retired like any other.
TEST_P(BatchPCSC, TheVialJustLinkedIsLeftAloneUntilLifted) {
  if (GetParam() != "acr1252u") GTEST_SKIP() << "the batch's own rule, whatever the reader; once";
  Insert();
  ScreenStation st = StartScreen();
  ASSERT_TRUE(st.events);
  Station& s = *st.station;
  s.Write("PX|RX1|00002|take one\n");
  ASSERT_TRUE(s.WaitForErr("[post] ok serial=TEST000W")) << s.Err();
  // The fill is over once its link is counted.
  ASSERT_TRUE(st.events->Await("stats", [](const json& r) { return r["linked_today"] == 1; })) << s.Err();

  ASSERT_EQ(post(st.port, "/mode", {{"mode", "batch_void"}, {"reason", "returned_to_stock"}}).status, 200);
  auto waiting = st.events->Await("batch", [](const json& b) { return b["running"] == true; });
  ASSERT_TRUE(waiting) << s.Err();
  EXPECT_EQ(waiting->value("lift", false), true) << waiting->dump();
  EXPECT_EQ((*waiting)["message"], "Lift the vial on the reader; the batch retires only vials placed from now on");
  ASSERT_TRUE(s.WaitForErr("[batch] a vial was on the reader when the batch started")) << s.Err();

  ASSERT_NO_FATAL_FAILURE(Lift());
  ASSERT_TRUE(s.WaitForErr("[batch] the vial was lifted")) << s.Err();
  // Until then the batch read nothing: the fresh link stands.
  EXPECT_EQ(MockSaid("[void] serial=TEST000W"), 0);
  EXPECT_EQ(s.Err().find("[lookup] bound serial=TEST000W"), std::string::npos) << s.Err();
  ASSERT_TRUE(st.events->Await("batch", [](const json& b) { return b["running"] == true && !b.contains("lift"); }));

  ASSERT_NO_FATAL_FAILURE(Vial(s, "TEST000W", "[void] ok serial=TEST000W reason=returned_to_stock (1 voided)"));
  EXPECT_EQ(MockSaid("[void] serial=TEST000W reason=returned_to_stock station=S1"), 1);
  ASSERT_EQ(post(st.port, "/mode", {{"mode", "fill"}}).status, 200);
  auto done = st.events->Await("batch", [](const json& b) { return b.value("done", false); });
  ASSERT_TRUE(done) << s.Err();
  EXPECT_EQ((*done)["voided"], 1);
  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
}

// The settings panel's pharmacy name lands in the settings file the station
// loaded, every other byte unchanged; a name or a file it cannot take leaves
// the file as it was.
TEST_P(BatchPCSC, PharmacyNameFromTheScreen) {
  const fs::path file = dir_ / "pellion-agent.json";
  auto put = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string rest = R"( "api_key" : "k",)"
                           "\r\n\t"
                           R"("tag_url_prefix":")" +
                           kPrefix + "\"\r\n}\r\n";
  const std::string before = bom + "{" + rest;
  put(before);
  ScreenStation st = StartScreen();
  ASSERT_TRUE(st.events);
  Station& s = *st.station;

  Answer tooLong = post(st.port, "/settings", {{"pharmacy_name", std::string(61, 'x')}});
  EXPECT_EQ(tooLong.status, 409);
  EXPECT_NE(tooLong.body.find("That name is too long. Keep it to 60 characters or fewer."), std::string::npos)
      << tooLong.body;
  Answer tab = post(st.port, "/settings", {{"pharmacy_name", "Main\tSt"}});
  EXPECT_EQ(tab.status, 409);
  EXPECT_EQ(read(), before);

  Answer ok = post(st.port, "/settings", {{"pharmacy_name", R"(  Bob's "Best" \ Rx  )"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  const std::string member = R"("pharmacy_name": "Bob's \"Best\" \\ Rx")";
  EXPECT_EQ(read(), bom + "{\n  " + member + "," + rest);
  ASSERT_TRUE(st.events->Await("status", [](const json& r) { return r["pharmacy"] == R"(Bob's "Best" \ Rx)"; }));
  EXPECT_TRUE(s.WaitForErr(R"([settings] pharmacy_name set to "Bob's \"Best\" \\ Rx" in )" +
                           (dir_ / "pellion-agent.json").string()))
      << s.Err();

  // The key is there now: only its value changes.
  EXPECT_EQ(post(st.port, "/settings", {{"pharmacy_name", "Main St"}}).status, 200);
  EXPECT_EQ(read(), bom + "{\n  " + R"("pharmacy_name": "Main St")" + "," + rest);

  // Only a nested object holds the key: the edit would land in the wrong place.
  const std::string nested = R"({"printer": {"pharmacy_name": "Inner"}, "api_key": "k"})";
  put(nested);
  Answer missed = post(st.port, "/settings", {{"pharmacy_name", "Elm St"}});
  EXPECT_EQ(missed.status, 409);
  EXPECT_NE(missed.body.find("The name could not be saved to pellion-agent.json. Edit that file in Notepad "
                             "instead. (the edit did not land where it was meant to)"),
            std::string::npos)
      << missed.body;
  EXPECT_EQ(read(), nested);

  s.CloseInput();
  ASSERT_EQ(s.Wait(), 0) << s.Err();
}

INSTANTIATE_TEST_SUITE_P(Readers, BatchPCSC, ::testing::Values("acr122u", "acr1252u"));

INSTANTIATE_TEST_SUITE_P(Readers, ChipModesPCSC, ::testing::Values("acr122u", "acr1252u"));

}  // namespace
