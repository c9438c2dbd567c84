// Whatever a reader answers, the Tag ends in an error value within its time
// limits and never writes outside the capability container and user memory.
#include <gtest/gtest.h>

#include <random>

#include "nfc/memory_transport.h"
#include "nfc/scripted_test.h"

namespace nfc {
namespace {

const base::Context kBg = base::Context::Background();

// Answers like the simulated reader, except that each answer may be replaced
// by noise: cut short, a wrong status word, random bytes, or a lost chip.
class NoisyReader : public Transport, public ReaderNamer, public Reacquirer {
 public:
  NoisyReader(std::shared_ptr<MemoryTransport> sim, std::uint32_t seed, int noise_percent)
      : sim_(std::move(sim)), rng_(seed), noise_(noise_percent) {}
  base::Status Close() override { return sim_->Close(); }
  base::Status Connect(const base::Context& c) override { return sim_->Connect(c); }
  base::Status Reacquire(const base::Context& c, Recovery s) override { return sim_->Reacquire(c, s); }
  std::string ReaderName() const override { return sim_->ReaderName(); }
  base::Expected<Bytes> Transmit(const base::Context& c, std::span<const std::uint8_t> apdu) override {
    sent.emplace_back(apdu.begin(), apdu.end());
    auto real = sim_->Transmit(c, apdu);
    if (Pick(100) >= noise_) return real;
    Bytes b = real ? *real : Bytes{};
    switch (Pick(6)) {
      case 0:  // cut short
        b.resize(Pick(static_cast<int>(b.size()) + 1));
        return b;
      case 1:  // another status word
        if (b.size() >= 2) b[b.size() - 2] = static_cast<std::uint8_t>(Pick(256));
        return b;
      case 2: {  // noise
        Bytes n(Pick(40));
        for (auto& x : n) x = static_cast<std::uint8_t>(Pick(256));
        return n;
      }
      case 3:  // a bit flipped in the data
        if (!b.empty()) b[Pick(static_cast<int>(b.size()))] ^= static_cast<std::uint8_t>(1 << Pick(8));
        return b;
      case 4:
        return base::Fail(ErrChipRemoved);
      default:
        return base::Fail(base::Error::Msg("reader hiccup"));
    }
  }
  std::vector<Bytes> sent;

 private:
  int Pick(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::shared_ptr<MemoryTransport> sim_;
  std::mt19937 rng_;
  int noise_;
};

TEST(Robustness, AnyReaderAnswerEndsInAnErrorValue) {
  testing::FastChecks fast;
  testing::LogCapture quiet;
  int succeeded = 0, failed = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    auto sim = NewSimulatedReader();
    sim->Reader = seed % 2 ? "ACS ACR1252 1S CL Reader PICC 00 00" : "";
    sim->Targets = seed % 7 == 0 ? 2 : 0;
    if (seed % 5 == 0) sim->SetPage(3, {0, 0, 0, 0});
    auto noisy = std::make_shared<NoisyReader>(sim, seed, 10);
    auto tag = std::move(*New({.Transport = noisy}));
    const auto start = std::chrono::steady_clock::now();
    auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
    auto serial = tag->ReadSerial(kBg);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "seed " << seed;
    (url ? succeeded : failed)++;
    if (url) {
      EXPECT_EQ(*url, "https://corvane.com/v/7KQ2M9XA") << "seed " << seed;
      EXPECT_EQ(sim->Targets, 0) << "stacked chips let through, seed " << seed;
    }
    if (serial) {
      EXPECT_EQ(serial->size(), 8u) << *serial << " seed " << seed;
    }
    for (const Bytes& apdu : noisy->sent) {
      if (apdu.size() >= 4 && apdu[0] == 0xFF && apdu[1] == 0xD6) {
        EXPECT_TRUE(apdu[3] >= 3 && apdu[3] <= 39) << SpacedHex(apdu) << " seed " << seed;
      }
    }
    for (int p = 40; p < MemoryTransport::kPages; ++p) EXPECT_EQ(sim->ReadPage(p), MemoryTransport::Page{});
  }
  // Both outcomes were exercised.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace nfc
