// The serial ledger under kill -9: two stations claim from one block through
// one ledger, both killed at random moments, restarted, again and again; a
// crash that tore a ledger line is added between some rounds. No serial is
// ever handed out twice and none that was handed out is missing from the
// ledger.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "serialcode/serialcode.h"
#include "serials/provider.h"

namespace serials {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr long kBlockSize = 2000;

class LedgerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("serials-crash-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    ledger_ = (dir_ / "serials-used.jsonl").string();
    journal_ = (dir_ / "journal.txt").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Worker {
    pid_t pid = -1;
    int go = -1;  // write end of its standard input
  };
  Worker Spawn() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string size = std::to_string(kBlockSize);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      ::execl(PELLION_SERIALS_CRASH_WORKER_PATH, PELLION_SERIALS_CRASH_WORKER_PATH, ledger_.c_str(), journal_.c_str(),
              size.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    return Worker{pid, fds[1]};
  }
  std::uintmax_t JournalSize() {
    std::error_code ec;
    auto n = fs::file_size(journal_, ec);
    return ec ? 0 : n;
  }
  // What a power cut part way through an append leaves: the first bytes of
  // an entry, written under the ledger's lock as a station would.
  void AppendTorn(const std::string& fragment) {
    int fd = ::open(ledger_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, fragment.data(), fragment.size()), static_cast<ssize_t>(fragment.size()));
    ::close(fd);
  }

  fs::path dir_;
  std::string ledger_;
  std::string journal_;
};

TEST_F(LedgerCrashTest, KilledAtRandomMomentsNeverRepeatsASerial) {
  std::mt19937 rng(4242);
  constexpr int kRounds = 80;
  std::set<std::string> torn_serials;  // named by a torn line the test added
  int torn_lines = 0;
  std::array<Worker, 2> next = {Spawn(), Spawn()};
  for (int round = 0; round < kRounds; ++round) {
    std::array<Worker, 2> cur = next;
    if (round + 1 < kRounds) next = {Spawn(), Spawn()};
    auto before = JournalSize();
    for (auto& w : cur) ASSERT_EQ(::write(w.go, "g", 1), 1);
    // Once the stations are at work (the journal grows), kill each at a
    // random moment of the next few claims.
    for (int i = 0; i < 10000 && JournalSize() == before; ++i) std::this_thread::sleep_for(milliseconds(1));
    for (auto& w : cur) {
      std::this_thread::sleep_for(microseconds(rng() % 20000));
      ::kill(w.pid, SIGKILL);
      int status = 0;
      ::waitpid(w.pid, &status, 0);
      ::close(w.go);
      ASSERT_TRUE(WIFSIGNALED(status)) << "a worker ended by itself: " << status;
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
  std::ifstream journal(journal_);
  for (std::string line; std::getline(journal, line);) {
    if (!line.starts_with("claimed ") || line.size() != 8 + serialcode::kLength) continue;  // cut by the kill
    ++handed_out[line.substr(8)];
  }
  ASSERT_GT(handed_out.size(), 50u) << "the stations got some work done";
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
