// One blank-chip fill (encodeAndBind) through pcscd and the vpcd virtual
// reader against the built mock, on both reader models:
//  - the steps from the fill to its post: claim, chip wait, stacked-chip
//    check (with the read of what the chip carried), write and verify, bind;
//  - the agent's own time: the whole fill less the time spent in the reader
//    transport (connects and APDU round trips), in the two HTTP requests and
//    in the stacked-chip check's fixed RF pauses;
//  - the APDUs of one fill, beside the least the sequence allows.
// Needs to start its own pcscd (root, no other pcscd running).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "binding/client.h"
#include "binding/http.h"
#include "binding/mock_process_test_util.h"
#include "console/blank.h"
#include "flow/screen.h"
#include "nfc/log.h"
#include "nfc/memory_transport.h"
#include "nfc/ndef.h"
#include "nfc/pcsc.h"
#include "nfc/testkit/pcscd.h"
#include "nfc/testkit/virtual_card.h"
#include "serialcode/serialcode.h"
#include "serials/provider.h"
#include "station/server.h"
#include "timed_http.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Time spent inside the reader transport, and the APDUs it carried.
class TimedTransport : public nfc::Transport, public nfc::ReaderNamer, public nfc::Reacquirer {
 public:
  explicit TimedTransport(std::shared_ptr<nfc::PCSCTransport> t) : t_(std::move(t)) {}

 private:
  template <typename F>
  auto timed(F f) {
    auto t0 = Clock::now();
    auto r = f();
    spent += Clock::now() - t0;
    return r;
  }

 public:
  base::Status Close() override {
    return timed([&] { return t_->Close(); });
  }
  base::Status Connect(const base::Context& c) override {
    auto st = timed([&] { return t_->Connect(c); });
    if (st && connected == Clock::time_point{}) connected = Clock::now();  // the chip wait's end
    return st;
  }
  base::Expected<nfc::Bytes> Transmit(const base::Context& c, std::span<const std::uint8_t> apdu) override {
    ++apdus;
    sent.emplace_back(apdu.begin(), apdu.end());
    return timed([&] { return t_->Transmit(c, apdu); });
  }
  base::Status Reacquire(const base::Context& c, nfc::Recovery s) override {
    return timed([&] { return t_->Reacquire(c, s); });
  }
  std::string ReaderName() const override { return t_->ReaderName(); }

  Clock::duration spent{};
  Clock::time_point connected{};
  int apdus = 0;
  std::vector<nfc::Bytes> sent;

 private:
  std::shared_ptr<nfc::PCSCTransport> t_;
};

using bench::TimedHttp;

// When each marker line was logged, and when the writing screen came.
struct Marks {
  std::mutex mu;
  Clock::time_point claimed, written, posted, writing;
  std::string last, serial;
  void Line(std::string_view l) {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    last = std::string(l);
    if (l.find("[claim] serial=") != std::string_view::npos) claimed = now;
    if (auto at = l.find("[write] ok serial="); at != std::string_view::npos) {
      written = now;
      auto rest = l.substr(at + 18);
      serial = std::string(rest.substr(0, rest.find(' ')));
    }
    if (l.find("[post] ok ") != std::string_view::npos) posted = now;
  }
};

// n serials the mock accepts into its claim pool.
std::vector<std::string> Serials(int n) {
  std::vector<std::string> out;
  for (int i = 0; static_cast<int>(out.size()) < n && i < 1000; ++i) {
    std::string body = "BNCH" + std::to_string(1000 + i).substr(1);
    auto check = serialcode::CheckCharacter(body);
    if (!check) continue;
    std::string serial = body + *check;
    if (serialcode::Validate(serial)) out.push_back(serial);
  }
  return out;
}

struct Row {
  double claim, wait, check, write, bind, total, agent;
  int apdus;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What one command APDU of a fill asks of the reader, for the trace.
std::string What(const nfc::Bytes& a) {
  auto at = [&](std::size_t i) -> int { return i < a.size() ? a[i] : -1; };
  if (at(0) != 0xFF) return "?";
  switch (at(1)) {
    case 0xCA:
      return "UID (get data)";
    case 0xB0:
      return fmt::format("read pages {}-{}", at(3), at(3) + 3);
    case 0xD6:
      return fmt::format("write page {}", at(3));
    case 0xC0:
      return "GET RESPONSE";
    case 0x00:
      if (at(2) == 0x40) return "LED and buzzer";
      if (at(2) == 0x50) return "get PICC operating parameter";
      if (at(2) == 0x51) return "set PICC operating parameter";
      if (at(5) == 0xD4 && at(6) == 0x4A) return "InListPassiveTarget (field sweep)";
      if (at(5) == 0xD4 && at(6) == 0x32) return at(8) == 0 ? "RF off" : "RF on";
      return "direct transmit";
    case 0xC2: {
      if (at(3) == 0x00) {
        if (at(5) == 0x81) return "start transparent session";
        if (at(5) == 0x82) return "end transparent session";
        if (at(5) == 0x83) return "RF cycle";
        return "manage session";
      }
      if (at(3) == 0x02) return "switch to ISO 14443-3 A";
      // Transparent exchange: the frame is the value of the 95 data object
      // (5F 46, the timer, is the one two-byte tag among them).
      for (std::size_t i = 5; i + 1 < a.size();) {
        const std::size_t tagLen = (a[i] & 0x1F) == 0x1F ? 2 : 1;
        if (i + tagLen >= a.size()) break;
        const std::size_t len = a[i + tagLen], value = i + tagLen + 1;
        if (a[i] == 0x93 && at(value) == 0x50) return "HLTA";
        if (a[i] == 0x95) {
          const int f0 = at(value), f1 = at(value + 1);
          if (len == 1 && f0 == 0x26) return "REQA";
          if (f1 == 0x20) return fmt::format("anticollision {:02X}", f0);
          if (f1 == 0x70) return fmt::format("SELECT {:02X}", f0);
        }
        i = value + len;
      }
      return "transparent exchange";
    }
    default:
      return "?";
  }
}

// The fewest APDUs the fill's sequence allows for one blank NTAG213 with a
// 7-byte UID alone on the reader, whose message is encoded in `encoded`
// bytes:
//  - the stacked-chip check, run twice (before the write and inside the
//    verified write): ACR122U: UID, sweep, RF off, RF on, sweep, UID of the
//    held chip = 6; ACR1252U: UID, start session, switch framing, RF cycle,
//    REQA, anticollision and SELECT at two cascade levels, HLTA, a silent
//    REQA, RF cycle, end session, get and set the PICC parameter, UID and
//    the read of pages 0-3 that proves the session = 17;
//  - the read of what the blank chip carried: one read;
//  - the verified write: UID, read of the capability container, its write
//    when page 3 is blank (`ccBlank`), one write per page of the message, the 16-byte reads until the
//    message decodes, UID, and on the ACR1252U the success feedback.
int Least(const std::string& model, const nfc::Bytes& encoded, bool ccBlank) {
  const int check = model == "acr122u" ? 6 : 17;
  const int pages = static_cast<int>((encoded.size() + 3) / 4);
  nfc::Bytes memory = encoded;
  memory.resize(nfc::kUserMemoryBytes);
  int reads = 1;
  while (reads < 9 && !nfc::DecodeURI(std::span(memory).first(16 * reads))) ++reads;
  return 2 * check + 1 + (1 + 1 + (ccBlank ? 1 : 0) + pages + reads + 1) + (model == "acr122u" ? 0 : 1);
}

bool Run(const std::string& model, int runs, bool trace) {
  nfc::testkit::Pcscd pcscd;
  const auto dir = fs::temp_directory_path() / "pellion-blank-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (auto st = pcscd.Start(nfc::testkit::ReaderFolder(model), (dir / "pcscd.log").string()); !st) {
    std::printf("  %s: %s\n", model.c_str(), st.error().message().c_str());
    return false;
  }
  auto pool = Serials(runs);
  std::string joined;
  for (const auto& s : pool) joined += (joined.empty() ? "" : ",") + s;
  auto mock = binding::testing::MockProcess::Start(PELLION_MOCK_PATH, {"--serials", joined});
  if (!mock) return false;
  auto http = std::make_shared<TimedHttp>(binding::NewHttpClient());
  auto client = std::move(*binding::NewClient(mock->URL(), "k", "0.10.1", (dir / "queue.jsonl").string(), {}, http));
  auto provider = std::move(
      *serials::New(mock->URL(), "k", "", "0.10.1", "bench", {}, (dir / "ledger.jsonl").string(), 0, {}, http));

  auto chip = nfc::NewSimulatedReader();
  nfc::testkit::VirtualCard card(chip);
  if (auto st = card.Insert(std::chrono::seconds(5)); !st) return false;
  auto pcsc = std::make_shared<nfc::PCSCTransport>();
  auto timed = std::make_shared<TimedTransport>(pcsc);
  auto tag = std::shared_ptr<nfc::Tag>(std::move(*nfc::New({.Transport = timed})));
  // Let pcscd notice the chip before the first fill.
  if (auto st = tag->WaitForCard(base::Context::Background(), std::chrono::seconds(5)); !st) return false;
  (void)tag->Close();

  Marks marks;
  base::SetLogOutput([&](std::string_view l) { marks.Line(l); });
  station::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.version = "0.10.1";
  so.station = "bench";
  so.flow = station::RunFlow::Blank;
  so.arm_by = station::ArmBy::Tap;
  auto server = *station::New(std::move(so));
  server.AddObserver([&](const station::Record& r) {
    if (auto s = std::get_if<station::State>(&r);
        s && s->state == station::FillState::Writing && s->step == station::FillStep::Write) {
      std::lock_guard lock(marks.mu);
      marks.writing = Clock::now();
    }
  });
  std::optional<agent::Screen> screen;
  screen.emplace(server);
  agent::ReaderFlags readers;

  agent::BlankConfig cfg{*screen, readers, *client, *provider, *tag, "bench", std::chrono::seconds(10), false, nullptr};
  classify::FillData fill{"RX1", "00002", "take one daily", "en"};
  // The stacked-chip check's fixed RF pauses, run twice per fill.
  const double pauses = 2 * (model == "acr122u" ? 120.0 : 100.0);
  std::vector<Row> rows;
  bool ccBlank = false;  // of the last fill's chip
  for (int i = 0; i < runs; ++i) {
    for (int p = 4; p < 40; ++p) chip->SetPage(p, {0, 0, 0, 0});
    const auto cc = chip->ReadPage(3);
    ccBlank = std::all_of(cc.begin(), cc.end(), [](auto b) { return b == 0; });
    timed->spent = {};
    timed->apdus = 0;
    timed->sent.clear();
    timed->connected = {};
    {
      std::lock_guard lock(http->mu);
      http->spent = {};
    }
    const auto t0 = Clock::now();
    agent::BlankMemory memory;  // each fill's chip starts blank
    agent::encodeAndBind(base::Context::Background(), cfg, fill, memory);
    const auto t1 = Clock::now();
    std::lock_guard lock(marks.mu);
    if (marks.posted < t0) {
      std::printf("  %s: fill %d did not post: %s\n", model.c_str(), i, marks.last.c_str());
      return false;
    }
    Row r{};
    r.claim = Ms(marks.claimed - t0);
    r.wait = Ms(timed->connected - marks.claimed);
    r.check = Ms(marks.writing - timed->connected);
    r.write = Ms(marks.written - marks.writing);
    r.bind = Ms(marks.posted - marks.written);
    r.total = Ms(t1 - t0);
    std::lock_guard hl(http->mu);
    r.agent = r.total - Ms(timed->spent) - Ms(http->spent) - pauses;
    r.apdus = timed->apdus;
    rows.push_back(r);
  }
  base::SetLogOutput(nullptr);
  screen.reset();  // closes the server

  auto med = [&](double Row::*f) {
    std::vector<double> v;
    for (auto& r : rows) v.push_back(r.*f);
    return Median(v);
  };
  std::printf(
      "  %-8s median of %d fills: claim %.1f ms, chip wait %.1f ms, stacked check %.1f ms, write+verify %.1f ms, "
      "bind %.1f ms; total %.1f ms; agent's own time %.2f ms; %d APDUs per fill\n",
      model.c_str(), runs, med(&Row::claim), med(&Row::wait), med(&Row::check), med(&Row::write), med(&Row::bind),
      med(&Row::total), med(&Row::agent), rows.back().apdus);
  const auto url = tag->URLFor(marks.serial);
  const auto encoded = nfc::EncodeURI(url);
  const int least = encoded ? Least(model, *encoded, ccBlank) : -1;
  std::printf("  %-8s the sequence allows no fewer than %d APDUs for %s (%zu bytes of NDEF)%s\n", model.c_str(), least,
              url.c_str(), encoded ? encoded->size() : 0,
              least == rows.back().apdus ? ": none extra" : ": EXTRA APDUs");
  if (trace) {
    for (std::size_t i = 0; i < timed->sent.size(); ++i) {
      const auto& a = timed->sent[i];
      std::string hex;
      for (std::size_t j = 0; j < a.size() && j < 14; ++j) hex += fmt::format("{:02X} ", a[j]);
      std::printf("    %2zu  %-44s %s\n", i + 1, hex.c_str(), What(a).c_str());
    }
  }
  return least == rows.back().apdus;
}

}  // namespace

int main(int argc, char** argv) {
  // --apdus: list the APDUs of the last fill of each reader model.
  const bool trace = argc > 1 && std::string_view(argv[1]) == "--apdus";
  nfc::SetLogf([](const std::string&) {});
  std::printf("One blank-chip fill through pcscd and the vpcd virtual reader:\n");
  bool ok = Run("acr122u", 20, trace);
  ok = Run("acr1252u", 20, trace) && ok;
  return ok ? 0 : 1;
}
