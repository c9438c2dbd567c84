// The serial ledger under kill -9: two stations claim from one block through
// one ledger, both killed at random moments, restarted, again and again; a
// crash that tore a ledger line is added between some rounds. No serial is
// ever handed out twice and none that was handed out is missing from the
// ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/testkit/worker.h"
#include "serialcode/serialcode.h"
#include "serials/provider.h"

namespace serials {
namespace {

namespace fs = std::filesystem;
using base::testing::Worker;
using namespace std::chrono;

constexpr long kBlockSize = 2000;

class LedgerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("serials-crash-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    ledger_ = (dir_ / "serials-used.jsonl").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Station n of the two; each notes what it hands out in a journal of its
  // own.
  std::unique_ptr<Worker> Spawn(int n) {
    auto w = Worker::Start(base::testing::ProgramBeside("serials_crash_worker"),
                           {ledger_, Journal(n), std::to_string(kBlockSize)});
    EXPECT_NE(w, nullptr);
    return w;
  }
  std::string Journal(int n) { return (dir_ / fmt::format("journal-{}.txt", n)).string(); }
  std::uintmax_t JournalSize() {
    std::uintmax_t total = 0;
    for (int n = 0; n < 2; ++n) {
      std::error_code ec;
      auto size = fs::file_size(Journal(n), ec);
      total += ec ? 0 : size;
    }
    return total;
  }
  // What a power cut part way through an append leaves: the first bytes of
  // an entry, written under the ledger's lock as a station would.
  void AppendTorn(const std::string& fragment) {
    auto locked = base::LockedLineFile::Open(ledger_);
    ASSERT_TRUE(locked.has_value());
    std::ofstream out(base::PathFromUTF8(ledger_), std::ios::binary | std::ios::app);
    out << fragment;
    ASSERT_TRUE(out.flush());
  }

  fs::path dir_;
  std::string ledger_;
};

TEST_F(LedgerCrashTest, KilledAtRandomMomentsNeverRepeatsASerial) {
  std::mt19937 rng(4242);
#ifdef _WIN32
  constexpr int kRounds = 20;  // a program starts slowly under wine
  constexpr std::size_t kSomeWork = 15;
#else
  constexpr int kRounds = 80;
  constexpr std::size_t kSomeWork = 50;
#endif
  std::set<std::string> torn_serials;  // named by a torn line the test added
  int torn_lines = 0;
  std::array<std::unique_ptr<Worker>, 2> next = {Spawn(0), Spawn(1)};
  for (int round = 0; round < kRounds; ++round) {
    std::array<std::unique_ptr<Worker>, 2> cur = std::move(next);
    if (round + 1 < kRounds) next = {Spawn(0), Spawn(1)};
    auto before = JournalSize();
    for (auto& w : cur) ASSERT_TRUE(w->Send("g"));
    // Once the stations are at work (a journal grows), kill each at a
    // random moment of the next few claims.
    for (int i = 0; i < 10000 && JournalSize() == before; ++i) std::this_thread::sleep_for(milliseconds(1));
    for (auto& w : cur) {
      std::this_thread::sleep_for(microseconds(rng() % 20000));
      w->Kill();
      ASSERT_EQ(w->Wait(), -1) << "a worker ended by itself";
    }
    // Now and then a crash tore the last entry: cut after the serial (which
    // then counts as handed out), or inside it.
    if (round % 7 == 3) {
      auto text = base::ReadFile(ledger_);
      ASSERT_TRUE(text.has_value());
      std::set<std::string> used;
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) used.insert(j["serial"].get<std::string>());
      }
      std::string serial;
      for (long i = 0; serial.empty(); ++i) {
        std::string body = fmt::format("K{:06}", i);
        auto c = serialcode::CheckCharacter(body);
        if (c && !used.contains(body + *c) && !torn_serials.contains(body + *c)) serial = body + *c;
      }
      bool whole_serial = round % 2 == 1;
      std::string fragment =
          R"({"serial":")" + (whole_serial ? serial + R"(","source":"block","st)" : serial.substr(0, 5));
      AppendTorn(fragment);
      ++torn_lines;
      if (whole_serial) torn_serials.insert(serial);
    }
  }

  // Nothing duplicated: no serial was handed out twice, by either station,
  // across all the restarts, and none named by a torn line was handed out.
  std::map<std::string, int> handed_out;
  for (int n = 0; n < 2; ++n) {
    std::ifstream journal(base::PathFromUTF8(Journal(n)));
    for (std::string line; std::getline(journal, line);) {
      if (!line.starts_with("claimed ") || line.size() != 8 + serialcode::kLength) continue;  // cut by the kill
      ++handed_out[line.substr(8)];
    }
  }
  ASSERT_GT(handed_out.size(), kSomeWork) << "the stations got some work done";
  for (const auto& [serial, n] : handed_out) {
    EXPECT_EQ(n, 1) << serial << " was handed out " << n << " times";
    EXPECT_FALSE(torn_serials.contains(serial)) << serial << " was named by a torn line";
  }
  // Nothing lost: every serial handed out has a whole entry, and the ledger
  // holds no entry twice and no torn line but those the test added.
  std::map<std::string, int> recorded;
  int undecoded = 0;
  auto text = base::ReadFile(ledger_);
  ASSERT_TRUE(text.has_value());
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ++undecoded;
      continue;
    }
    ++recorded[j["serial"].get<std::string>()];
  }
  EXPECT_EQ(undecoded, torn_lines);
  for (const auto& [serial, n] : recorded) EXPECT_EQ(n, 1) << serial << " recorded " << n << " times";
  for (const auto& [serial, n] : handed_out) EXPECT_TRUE(recorded.contains(serial)) << "lost: " << serial;

  // The next start counts every one of them as used.
  base::SetLogOutput([](std::string_view) {});
  auto p = New("", "", "", "0.10.1", "st", {}, ledger_);
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->ConsumedCount(), static_cast<int>(recorded.size() + torn_serials.size()));
  std::cout << "rounds=" << kRounds << " handed out=" << handed_out.size() << " recorded=" << recorded.size()
            << " torn lines added=" << torn_lines << "\n";
}

}  // namespace
}  // namespace serials
