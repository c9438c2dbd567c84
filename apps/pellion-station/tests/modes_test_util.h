// Test helpers for the chip modes: the real mock cloud as a process with a
// binding client and a serial provider on it, the simulated chip, and a scan
// source the test feeds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "binding/client.h"
#include "binding/mock_process_test_util.h"
#include "nfc/memory_transport.h"
#include "nfc/tag.h"
#include "scanner/source.h"
#include "serials/provider.h"
#include "tests/fed_source_test_util.h"

namespace agent::testing {

// The mock cloud, and what the station keeps on disk, in a folder of the
// test's own.
class Cloud {
 public:
  explicit Cloud(std::vector<std::string> mockArgs = {}, std::vector<std::string> block = {}) {
    dir = std::filesystem::temp_directory_path() / ("pellion-modes-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    mock = binding::testing::MockProcess::Start(PELLION_MOCK_BIN, std::move(mockArgs));
    EXPECT_NE(mock, nullptr);
    auto c = binding::NewClient(URL(), "key", "0.10.1", (dir / "queue.jsonl").string());
    EXPECT_TRUE(c.has_value());
    client = std::move(*c);
    auto p = serials::New(URL(), "key", "", "0.10.1", "bench-2", block, Ledger());
    EXPECT_TRUE(p.has_value());
    provider = std::move(*p);
  }
  ~Cloud() {
    client.reset();
    if (mock) {
      std::string log = mock->Log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
    mock.reset();
    std::filesystem::remove_all(dir);
  }

  std::string URL() const { return mock ? mock->URL() : "http://127.0.0.1:1"; }
  std::string Ledger() const { return (dir / "serials-used.jsonl").string(); }
  std::string LedgerText() const { return read(Ledger()); }
  std::string QueueText() const { return read((dir / "queue.jsonl").string()); }
  // How often the mock logged text.
  int MockSaid(const std::string& text) const {
    std::string log = mock->Log();
    int n = 0;
    for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  std::filesystem::path dir;
  std::unique_ptr<binding::testing::MockProcess> mock;
  std::shared_ptr<binding::Client> client;
  std::unique_ptr<serials::Provider> provider;

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The simulated chip of the station and a session on it.
struct SimChip {
  SimChip() : SimChip(std::string()) {}
  explicit SimChip(std::string prefix) : chip(nfc::NewSimulatedReader()) {
    nfc::Config cfg;
    cfg.Transport = chip;
    cfg.URLPrefix = std::move(prefix);
    cfg.Poll = std::chrono::milliseconds(10);
    auto t = nfc::New(std::move(cfg));
    EXPECT_TRUE(t.has_value());
    tag = std::move(*t);
  }
  std::shared_ptr<nfc::MemoryTransport> chip;
  std::shared_ptr<nfc::Tag> tag;
};

// The NDEF message a chip carries for a URL that starts with "https://",
// as the TLV in user memory: 03, length, the short URI record, FE.
inline std::vector<std::uint8_t> httpsTLV(const std::string& url) {
  std::string rest = url.substr(std::string("https://").size());
  std::vector<std::uint8_t> rec = {0xD1, 0x01, static_cast<std::uint8_t>(rest.size() + 1), 0x55, 0x04};
  rec.insert(rec.end(), rest.begin(), rest.end());
  std::vector<std::uint8_t> tlv = {0x03, static_cast<std::uint8_t>(rec.size())};
  tlv.insert(tlv.end(), rec.begin(), rec.end());
  tlv.push_back(0xFE);
  return tlv;
}

// True when user memory starts with the TLV.
inline bool carries(const nfc::MemoryTransport& chip, const std::string& url) {
  auto want = httpsTLV(url);
  auto mem = chip.UserMemory();
  return mem.size() >= want.size() && std::equal(want.begin(), want.end(), mem.begin());
}

// A session or mode on a thread of its own, ended and joined on every way out
// of a test: an ASSERT that fails returns at once, and a thread left joinable
// would end the whole test program. end closes the session's input (or stops
// its context) so that the join cannot wait for ever.
class Running {
 public:
  Running(std::function<void()> end, std::function<void()> body) : end_(std::move(end)), thread_(std::move(body)) {}
  ~Running() { join(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  void join() {
    if (!thread_.joinable()) return;
    end_();
    thread_.join();
  }

 private:
  std::function<void()> end_;
  std::thread thread_;
};

}  // namespace agent::testing
