// A batch void of 100 vials through pcscd and the vpcd virtual reader against
// the built mock, on both reader models. Each vial is bound at the mock
// beforehand; its chip is written between vials while it is off the reader.
// For each vial, from the connect that finds it to the batch record that
// lists it:
//  - the whole time;
//  - the agent's own time: that less the time spent in the reader transport
//    (connects and APDU round trips), in the HTTP requests (lookup and void)
//    and in the stacked-chip check's fixed RF pauses.
// The waits for a chip and for the vial to be lifted lie outside it.
// Needs to start its own pcscd (root, no other pcscd running).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "binding/client.h"
#include "binding/http.h"
#include "binding/mock_process_test_util.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "nfc/drivers.h"
#include "nfc/log.h"
#include "nfc/memory_transport.h"
#include "nfc/pcsc.h"
#include "nfc/testkit/pcscd.h"
#include "nfc/testkit/virtual_card.h"
#include "serialcode/serialcode.h"
#include "station/server.h"
#include "timed_http.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kVials = 100;
const std::string kPrefix = "https://rx.example.org/t/";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The reader transport, timed; it notes when a vial is found and whether the
// reader has been seeing no chip for a while.
class TimedTransport : public nfc::Transport, public nfc::ReaderNamer, public nfc::Reacquirer {
 public:
  explicit TimedTransport(std::shared_ptr<nfc::PCSCTransport> t) : t_(std::move(t)) {}

 private:
  template <typename F>
  auto timed(F f) {
    auto t0 = Clock::now();
    auto r = f();
    std::lock_guard lock(mu);
    spent += Clock::now() - t0;
    return r;
  }

 public:
  base::Status Close() override {
    return timed([&] { return t_->Close(); });
  }
  base::Status Connect(const base::Context& c) override {
    auto t0 = Clock::now();
    auto st = t_->Connect(c);
    auto t1 = Clock::now();
    std::lock_guard lock(mu);
    spent += t1 - t0;
    if (!st) {
      if (first_miss == Clock::time_point{}) first_miss = t1;
      last_miss = t1;
    } else {
      first_miss = last_miss = {};
      if (armed) {
        // The vial is found: from here on the vial's time runs.
        armed = false;
        found = t1;
        spent = {};
      }
    }
    cv.notify_all();
    return st;
  }
  base::Expected<nfc::Bytes> Transmit(const base::Context& c, std::span<const std::uint8_t> apdu) override {
    return timed([&] { return t_->Transmit(c, apdu); });
  }
  base::Status Reacquire(const base::Context& c, nfc::Recovery s) override {
    return timed([&] { return t_->Reacquire(c, s); });
  }
  std::string ReaderName() const override { return t_->ReaderName(); }

  // Waits until connects have failed for longer than span without a break:
  // the flow has seen the vial go.
  bool AwaitGone(Clock::duration span) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return first_miss != Clock::time_point{} && last_miss - first_miss > span; });
  }

  std::mutex mu;
  std::condition_variable cv;
  Clock::duration spent{};
  bool armed = false;
  Clock::time_point found{};
  Clock::time_point first_miss{}, last_miss{};

 private:
  std::shared_ptr<nfc::PCSCTransport> t_;
};

using bench::TimedHttp;

std::vector<std::string> Serials(int n) {
  std::vector<std::string> out;
  for (int i = 0; static_cast<int>(out.size()) < n && i < 10000; ++i) {
    std::string body = "BV" + std::to_string(100000 + i).substr(1);
    auto check = serialcode::CheckCharacter(body);
    if (!check) continue;
    std::string serial = body + *check;
    if (serialcode::Validate(serial)) out.push_back(serial);
  }
  return out;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool Run(const std::string& model) {
  nfc::testkit::Pcscd pcscd;
  const auto dir = fs::temp_directory_path() / "pellion-batch-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (auto st = pcscd.Start(nfc::testkit::ReaderFolder(model), (dir / "pcscd.log").string()); !st) {
    std::printf("  %s: %s\n", model.c_str(), st.error().message().c_str());
    return false;
  }
  auto mock = binding::testing::MockProcess::Start(PELLION_MOCK_PATH);
  if (!mock) return false;
  auto serials = Serials(kVials);
  auto plain = binding::NewHttpClient();
  for (const auto& s : serials) {
    std::string body = R"({"serial":")" + s + R"(","rx_number":"RX-)" + s +
                       R"(","ndc":"00002","sig":"take one","paired_at":"2025-03-04T09:15:02-05:00","station_id":"b"})";
    auto r = plain->Do(base::Context::Background(),
                       {"POST", mock->URL() + "/api/bindings", {{"Content-Type", "application/json"}}, body});
    if (!r || r->status != 201) return false;
  }
  auto http = std::make_shared<TimedHttp>(binding::NewHttpClient());
  std::shared_ptr<binding::Client> client(
      std::move(*binding::NewClient(mock->URL(), "k", "0.10.1", (dir / "queue.jsonl").string(), {}, http)));

  auto chip = nfc::NewSimulatedReader();
  nfc::testkit::VirtualCard card(chip);
  auto timed = std::make_shared<TimedTransport>(std::make_shared<nfc::PCSCTransport>());
  std::shared_ptr<nfc::Tag> tag(std::move(*nfc::New({.Transport = timed, .URLPrefix = kPrefix})));

  base::SetLogOutput([](std::string_view) {});
  station::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.version = "0.10.1";
  so.station = "bench";
  so.flow = station::RunFlow::Blank;
  so.arm_by = station::ArmBy::Tap;
  auto server = *station::New(std::move(so));
  std::mutex mu;
  std::condition_variable cv;
  std::size_t listed = 0;
  Clock::time_point publishedAt{};
  server.AddObserver([&](const station::Record& r) {
    if (auto b = std::get_if<station::Batch>(&r); b && b->running) {
      auto now = Clock::now();
      std::lock_guard lock(mu);
      if (b->rows.size() > listed) {
        listed = b->rows.size();
        publishedAt = now;
        cv.notify_all();
      }
    }
  });
  std::optional<agent::Screen> screen;
  screen.emplace(server);
  agent::ReaderFlags readers;

  // Shorter waits than the station's: they lie outside what is measured.
  agent::ChipTimings timings{std::chrono::milliseconds(300), std::chrono::seconds(1), std::chrono::milliseconds(50)};
  auto flow = std::make_unique<agent::stationFlow>(*screen, readers, client, tag, "bench", timings);
  std::optional<station::ControllerGuard> controller;
  controller.emplace(server, *flow);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  flow->Start(ctx);
  if (!server.RequestMode(station::WorkMode::BatchVoid, "returned_to_stock")) return false;

  const auto& ct = nfc::checkTiming();
  const double pauses = Ms(model == "acr122u" ? ct.rf_off_pause + ct.rf_on_pause : ct.settle);
  std::vector<double> total, agentOwn, inHttp, inReader;
  bool ok = true;
  for (std::size_t i = 0; i < serials.size() && ok; ++i) {
    // Written while off the reader, as the last vial's chip was lifted.
    auto staged = nfc::NewSimulatedReader();
    auto writer = std::move(*nfc::New({.Transport = staged, .URLPrefix = kPrefix}));
    if (!writer->Write(base::Context::Background(), serials[i])) return false;
    for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) chip->SetPage(p, staged->ReadPage(p));
    {
      std::lock_guard lock(timed->mu);
      timed->armed = true;
    }
    {
      std::lock_guard lock(http->mu);
      http->spent = {};
    }
    if (!card.Insert(std::chrono::seconds(10))) return false;
    {
      std::unique_lock lock(mu);
      ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return listed == i + 1; });
    }
    if (!ok) {
      std::printf("  %s: vial %zu was not listed\n", model.c_str(), i);
      break;
    }
    Clock::time_point found;
    Clock::duration reader, web;
    {
      std::lock_guard lock(timed->mu);
      found = timed->found;
      reader = timed->spent;
    }
    {
      std::lock_guard lock(http->mu);
      web = http->spent;
    }
    double whole = Ms(publishedAt - found);
    total.push_back(whole);
    inHttp.push_back(Ms(web));
    inReader.push_back(Ms(reader));
    agentOwn.push_back(whole - Ms(reader) - Ms(web) - pauses);
    card.Remove();
    // The flow has seen the vial go once a wait for a chip has failed whole.
    ok = timed->AwaitGone(timings.wait + timings.settle_pause);
  }
  (void)server.RequestMode(station::WorkMode::Fill, "");
  controller.reset();
  flow.reset();
  base::SetLogOutput(nullptr);
  screen.reset();  // closes the server
  if (!ok) return false;

  std::printf(
      "  %-8s %zu vials: agent's own time per vial median %.2f ms, p99 %.2f ms (max %.2f); whole vial median %.1f "
      "ms (reader transport %.1f ms, HTTP %.1f ms, RF pauses %.0f ms)\n",
      model.c_str(), agentOwn.size(), Percentile(agentOwn, 0.5), Percentile(agentOwn, 0.99), Percentile(agentOwn, 1.0),
      Percentile(total, 0.5), Percentile(inReader, 0.5), Percentile(inHttp, 0.5), pauses);
  return true;
}

}  // namespace

int main() {
  nfc::SetLogf([](const std::string&) {});
  std::printf("A batch void of %d vials through pcscd and the vpcd virtual reader:\n", kVials);
  bool ok = Run("acr122u");
  ok = Run("acr1252u") && ok;
  return ok ? 0 : 1;
}
