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

  // Drain of 20,000 queued lines vs 20,000 bare sequential POSTs, in rounds
  // of 1,000 in the order drain, bare, bare, drain, ... so that a change of
  // the machine's load hits both alike; besides the totals, the median of the
  // rounds' ratios, which a burst of load in one round does not move.
  constexpr int kLines = 1000, kRounds = 20;
  double drain_s = 0, seq_s = 0;
  int drained = 0, created = 0;
  std::vector<double> drain_round_s, bare_round_s;
  const auto drain_batch = bench::Serials('D', kLines * kRounds);
  const auto bare_batch = bench::Serials('E', kLines * kRounds);
  auto slice = [&](const std::vector<std::string>& all, int r) {
    return std::vector<std::string>(all.begin() + r * kLines, all.begin() + (r + 1) * kLines);
  };
  auto drain_round = [&](int r) {
    std::string text;
    for (const auto& s : slice(drain_batch, r)) text += binding::EncodeBindLine(Body(s)) + "\n";
    if (!base::WriteFileAtomic(queue, text)) return;
    auto t0 = Clock::now();
    drained += client->Drain();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    drain_s += s;
    drain_round_s.push_back(s);
  };
  auto bare_round = [&](int r) {
    std::vector<std::string> bodies;
    for (const auto& s : slice(bare_batch, r)) bodies.push_back(Body(s));
    auto t0 = Clock::now();
    for (const auto& b : bodies) created += bare.Post(url, b) == 201;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seq_s += s;
    bare_round_s.push_back(s);
  };
  for (int r = 0; r < kRounds; ++r) {
    if (r % 2 == 0) {
      drain_round(r);
      bare_round(r);
    } else {
      bare_round(r);
      drain_round(r);
    }
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < drain_round_s.size() && i < bare_round_s.size(); ++i) {
    ratios.push_back(bare_round_s[i] / drain_round_s[i] * 100);
  }
  fmt::print("Drain of {} lines in {} rounds: {} removed in {:.2f} s = {:.0f} lines/s (queue left: {})\n",
             kLines * kRounds, kRounds, drained, drain_s, drained / drain_s, client->PendingCount());
  fmt::print("bare sequential POSTs, {} in {} rounds: {} created in {:.2f} s = {:.0f} POST/s\n", kLines * kRounds,
             kRounds, created, seq_s, created / seq_s);
  fmt::print("Drain speed / bare POST speed: {:.1f} % overall, median of the rounds {:.1f} %\n",
             100 * (drained / drain_s) / (created / seq_s), bench::Percentile(ratios, 0.5));

  client.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
