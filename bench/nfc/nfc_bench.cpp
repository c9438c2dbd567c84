// One WriteVerified of a standard tag URL (the default prefix and an
// eight-character serial):
//  1. APDUs sent on each reader model, against the fewest the write sequence
//     allows (counted on the simulated reader);
//  2. wall time through pcscd and the vpcd virtual reader, beside the single
//     APDU round trip of the same stack measured in the same run.
// Needs to start its own pcscd (root, no other pcscd running).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "nfc/log.h"
#include "nfc/memory_transport.h"
#include "nfc/ndef.h"
#include "nfc/pcsc.h"
#include "nfc/testkit/pcscd.h"
#include "nfc/testkit/virtual_card.h"

namespace {

using namespace nfc;
using Clock = std::chrono::steady_clock;

const base::Context kBg = base::Context::Background();
constexpr char kSerial[] = "7KQ2M9XA";

// Counts the APDUs that reach the reader.
class Counting : public Transport, public ReaderNamer, public Reacquirer {
 public:
  explicit Counting(std::shared_ptr<MemoryTransport> t) : t_(std::move(t)) {}
  base::Status Close() override { return t_->Close(); }
  base::Status Connect(const base::Context& c) override { return t_->Connect(c); }
  base::Expected<Bytes> Transmit(const base::Context& c, std::span<const std::uint8_t> apdu) override {
    ++apdus;
    return t_->Transmit(c, apdu);
  }
  base::Status Reacquire(const base::Context& c, Recovery s) override { return t_->Reacquire(c, s); }
  std::string ReaderName() const override { return t_->ReaderName(); }
  int apdus = 0;

 private:
  std::shared_ptr<MemoryTransport> t_;
};

// The fewest APDUs the sequence allows: the stacked-chip check, the UID
// before, the capability-container read, one write per page of the padded
// message, the reads until the record decodes, the UID after, and the
// success feedback where the reader gives one.
int Least(const std::string& model, std::size_t message_bytes) {
  const int pages = static_cast<int>((message_bytes + 3) / 4);
  const int reads = static_cast<int>((message_bytes - 1 + 15) / 16);  // the terminator need not be read
  const int write = 1 + 1 + pages + reads + 1;
  if (model == "ACR122U") return 6 + write;  // UID, sweep, RF off, RF on, sweep, UID
  // UID, start, switch, RF cycle, REQA, 2 x (anticollision, SELECT), HLTA,
  // REQA (silence), RF cycle, end, get + set PICC parameter, UID, page 0;
  // then the success feedback.
  return 17 + write + 1;
}

void CountAPDUs() {
  const std::size_t message = EncodeURI(std::string(kDefaultURLPrefix) + kSerial)->size();
  std::printf("APDUs of one WriteVerified (%zu-byte NDEF message, %zu pages):\n", message, (message + 3) / 4);
  for (const std::string reader : {"ACS ACR122U PICC Interface 00 00", "ACS ACR1252 1S CL Reader PICC 00 00"}) {
    auto sim = NewSimulatedReader();
    sim->Reader = reader;
    auto counting = std::make_shared<Counting>(sim);
    auto tag = std::move(*New({.Transport = counting}));
    auto url = tag->WriteVerified(kBg, kSerial);
    if (!url) {
      std::printf("  %s: %s\n", reader.c_str(), url.error().message().c_str());
      continue;
    }
    std::printf("  %-8s %d APDUs, least the sequence allows %d\n", tag->Model().c_str(), counting->apdus,
                Least(tag->Model(), message));
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p90, mean;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], std::accumulate(v.begin(), v.end(), 0.0) / v.size()};
}

bool TimePCSC(const std::string& model) {
  testkit::Pcscd pcscd;
  const auto log = (std::filesystem::temp_directory_path() / "pellion-nfc-bench-pcscd.log").string();
  if (auto st = pcscd.Start(testkit::ReaderFolder(model), log); !st) {
    std::printf("  %s: %s\n", model.c_str(), st.error().message().c_str());
    return false;
  }
  auto chip = NewSimulatedReader();
  testkit::VirtualCard card(chip);
  if (auto st = card.Insert(std::chrono::seconds(5)); !st) {
    std::printf("  %s: %s\n", model.c_str(), st.error().message().c_str());
    return false;
  }
  auto tr = std::make_shared<PCSCTransport>();
  auto tag = std::move(*New({.Transport = tr, .Poll = std::chrono::milliseconds(10)}));
  if (auto st = tag->WaitForCard(kBg, std::chrono::seconds(5)); !st) {
    std::printf("  %s: %s\n", model.c_str(), st.error().message().c_str());
    return false;
  }
  static constexpr std::uint8_t kGetUID[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
  std::vector<double> rtt;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    if (!tr->Transmit(kBg, kGetUID)) return false;
    rtt.push_back(Ms(Clock::now() - t0));
  }
  std::vector<double> wv;
  const int before = card.APDUs();
  constexpr int kRuns = 30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    auto url = tag->WriteVerified(kBg, kSerial);
    wv.push_back(Ms(Clock::now() - t0));
    if (!url) {
      std::printf("  %s: %s\n", model.c_str(), url.error().message().c_str());
      return false;
    }
  }
  const int apdus = (card.APDUs() - before) / kRuns;
  const auto r = Summarise(rtt);
  const auto w = Summarise(wv);
  // The check's fixed pauses: the ACR122U's RF off 20 ms and on 100 ms, the
  // ACR1252U's 100 ms after its RF cycle.
  const double pauses = tag->Model() == "ACR122U" ? 120.0 : 100.0;
  std::printf(
      "  %-8s APDU round trip median %.3f ms (p90 %.3f); WriteVerified median %.1f ms (p90 %.1f, mean %.1f), "
      "%d APDUs, of which %.0f ms fixed pauses; APDU time ~%.1f ms\n",
      tag->Model().c_str(), r.median, r.p90, w.median, w.p90, w.mean, apdus, pauses, w.median - pauses);
  return true;
}

}  // namespace

int main() {
  nfc::SetLogf([](const std::string&) {});
  CountAPDUs();
  std::printf("Through pcscd and the vpcd virtual reader:\n");
  bool ok = TimePCSC("acr122u");
  ok = TimePCSC("acr1252u") && ok;
  return ok ? 0 : 1;
}
