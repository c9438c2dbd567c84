// Scan-to-Posted cost of binding::Client::Submit against the real mock on
// loopback, and the lines per second of a Drain, each next to a bare libcurl
// POST of the same bodies to the same mock in the same run.
#include <filesystem>
#include <random>

#include "base/file.h"
#include "base/time.h"
#include "bench_util.h"
#include "binding/client.h"
#include "binding/mock_process_test_util.h"
#include "binding/queue.h"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string Body(const std::string& serial) {
  return binding::EncodeBindingBody({serial, "RX123456", "12345678901", "take one tablet by mouth daily", "en",
                                     base::Now(), "bench-station", "0.10.1"});
}

}  // namespace

int main() {
  auto mock = binding::testing::MockProcess::Start(PELLION_MOCK_PATH);
  if (!mock) {
    fmt::print(stderr, "cannot start the mock\n");
    return 1;
  }
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / fmt::format("binding-bench-{}", rd());
  fs::create_directories(dir);
  std::string queue = (dir / "queue.jsonl").string();
  auto client = std::move(*binding::NewClient(mock->URL(), "bench-key", "0.10.1", queue));
  bench::BarePost bare;
  std::string url = mock->URL() + "/api/bindings";

  // Submit vs bare POST, 1,000 each, in alternating blocks so both see the
  // same machine load.
  constexpr int kPairs = 1000, kBlock = 100, kWarm = 50;
  auto submit_serials = bench::Serials('S', kPairs + kWarm);
  auto bare_serials = bench::Serials('C', kPairs + kWarm);
  for (int i = 0; i < kWarm; ++i) {
    client->Submit("bench-station", submit_serials[i], "RX", "1", "", "", base::Now());
    bare.Post(url, Body(bare_serials[i]));
  }
  std::vector<double> submit_us, bare_us;
  int not_posted = 0;
  for (int b = 0; b < kPairs / kBlock; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      const std::string& s = submit_serials[kWarm + b * kBlock + i];
      auto t0 = Clock::now();
      binding::Result r = client->Submit("bench-station", s, "RX123456", "12345678901",
                                         "take one tablet by mouth daily", "en", base::Now());
      submit_us.push_back(Micros(Clock::now() - t0));
      not_posted += r.outcome != binding::Outcome::Posted;
    }
    for (int i = 0; i < kBlock; ++i) {
      std::string body = Body(bare_serials[kWarm + b * kBlock + i]);
      auto t0 = Clock::now();
      long status = bare.Post(url, body);
      bare_us.push_back(Micros(Clock::now() - t0));
      not_posted += status != 201;
    }
  }
  double sm = bench::Percentile(submit_us, 0.5), bm = bench::Percentile(bare_us, 0.5);
  fmt::print("Submit -> Posted, {} pairs:  median {:.0f} us  p99 {:.0f} us\n", kPairs, sm,
             bench::Percentile(submit_us, 0.99));
  fmt::print("bare libcurl POST, {} bodies: median {:.0f} us  p99 {:.0f} us\n", kPairs, bm,
             bench::Percentile(bare_us, 0.99));
  fmt::print("Submit median / bare median: {:.2f}x   (answers other than 201: {})\n", sm / bm, not_posted);

  // Drain of 10,000 queued lines vs 10,000 bare sequential POSTs, in the
  // order drain, bare, bare, drain so a change of machine load hits both.
  constexpr int kLines = 10000;
  double drain_s = 0, seq_s = 0;
  int drained = 0, created = 0;
  auto drain_round = [&](char prefix) {
    std::string text;
    for (const auto& s : bench::Serials(prefix, kLines)) text += binding::EncodeBindLine(Body(s)) + "\n";
    if (!base::WriteFileAtomic(queue, text)) return;
    auto t0 = Clock::now();
    drained += client->Drain();
    drain_s += std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto bare_round = [&](char prefix) {
    std::vector<std::string> bodies;
    for (const auto& s : bench::Serials(prefix, kLines)) bodies.push_back(Body(s));
    auto t0 = Clock::now();
    for (const auto& b : bodies) created += bare.Post(url, b) == 201;
    seq_s += std::chrono::duration<double>(Clock::now() - t0).count();
  };
  drain_round('D');
  bare_round('E');
  bare_round('F');
  drain_round('G');
  fmt::print("Drain of {} lines, twice: {} removed in {:.2f} s = {:.0f} lines/s (queue left: {})\n", kLines, drained,
             drain_s, drained / drain_s, client->PendingCount());
  fmt::print("bare sequential POSTs, twice {}: {} created in {:.2f} s = {:.0f} POST/s\n", kLines, created, seq_s,
             created / seq_s);

  client.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
