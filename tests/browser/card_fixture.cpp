// A chip on a real PC/SC stack for the browser tests: starts pcscd with the
// vpcd virtual reader (model given as the first argument, "acr1252u" when
// none), prints "ready", then reads one JSON command per line on standard
// input and answers each with "ok", "url <text>" or "error <text>":
//   {"op": "put", "url": U}  lays a chip carrying one URI record of U on the
//                            reader (a blank chip when U is empty) and waits
//                            until pcscd lets a session reach it
//   {"op": "lift"}           lifts it and waits until pcscd has noticed
//   {"op": "url"}            answers with the URI the chip carries now
// End of input lifts the chip and stops pcscd. pcscd's socket and the vpcd
// ports are machine-wide: one of these (or of the PC/SC tests) at a time.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "nfc/memory_transport.h"
#include "nfc/pcsc.h"
#include "nfc/testkit/pcscd.h"
#include "nfc/testkit/virtual_card.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSettle = 10s;
constexpr int kFirstUserPage = 4;
constexpr int kLastUserPage = 39;

// The user memory of a chip carrying one short URI record of url with
// "https://" abbreviated, then the terminator; an empty url gives a blank chip.
std::vector<std::uint8_t> MemoryFor(const std::string& url) {
  std::vector<std::uint8_t> mem;
  if (!url.empty()) {
    std::string rest = url.starts_with("https://") ? url.substr(8) : url;
    std::uint8_t code = url.starts_with("https://") ? 0x04 : 0x00;
    std::vector<std::uint8_t> rec = {0xD1, 0x01, static_cast<std::uint8_t>(rest.size() + 1), 0x55, code};
    rec.insert(rec.end(), rest.begin(), rest.end());
    mem = {0x03, static_cast<std::uint8_t>(rec.size())};
    mem.insert(mem.end(), rec.begin(), rec.end());
    mem.push_back(0xFE);
  }
  mem.resize((kLastUserPage - kFirstUserPage + 1) * 4, 0);
  return mem;
}

// The URI of the record in user memory, or "" when there is none.
std::string UrlIn(const nfc::Bytes& mem) {
  // 03 len | D1 01 payload-len 55 | code, rest
  if (mem.size() < 7 || mem[0] != 0x03 || mem[2] != 0xD1 || mem[5] != 0x55) return "";
  std::size_t len = mem[4];
  if (len < 1 || 7 + len - 1 > mem.size()) return "";
  std::string rest(mem.begin() + 7, mem.begin() + 7 + static_cast<long>(len) - 1);
  return (mem[6] == 0x04 ? "https://" : "") + rest;
}

bool Lifted() {
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  for (;;) {
    nfc::PCSCTransport probe;
    auto st = probe.Connect(base::Context::Background());
    if (!st && st.error().Is(nfc::ErrNoChip)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Whether pcscd lets a session reach the chip within the settle time: the
// virtual card is served before pcscd has noticed it.
bool Placed() {
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  for (;;) {
    nfc::PCSCTransport probe;
    if (probe.Connect(base::Context::Background())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string model = argc > 1 ? argv[1] : "acr1252u";
  const fs::path dir = fs::temp_directory_path() / ("pellion-card-fixture-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  nfc::testkit::Pcscd pcscd;
  if (auto st = pcscd.Start(nfc::testkit::ReaderFolder(model), (dir / "pcscd.log").string()); !st) {
    std::cerr << "card_fixture: " << st.error().message() << "\n";
    return 1;
  }
  auto chip = nfc::NewSimulatedReader();
  auto card = std::make_unique<nfc::testkit::VirtualCard>(chip);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string answer = "ok";
    try {
      json j = json::parse(line);
      const std::string op = j.value("op", "");
      if (op == "put") {
        card->Remove();
        if (!Lifted()) throw std::runtime_error("pcscd still sees a chip");
        auto mem = MemoryFor(j.value("url", ""));
        for (int p = kFirstUserPage; p <= kLastUserPage; ++p) {
          const auto* at = mem.data() + (p - kFirstUserPage) * 4;
          chip->SetPage(p, {at[0], at[1], at[2], at[3]});
        }
        if (auto st = card->Insert(kSettle); !st) {
          answer = "error " + st.error().message();
        } else if (!Placed()) {
          answer = "error pcscd does not see the chip";
        }
      } else if (op == "lift") {
        card->Remove();
        if (!Lifted()) answer = "error pcscd still sees a chip";
      } else if (op == "url") {
        const nfc::Bytes mem = chip->UserMemory();
        answer = "url " + UrlIn(mem);
      } else {
        answer = "error unknown op " + op;
      }
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  card.reset();
  pcscd.Stop();
  fs::remove_all(dir);
  return 0;
}
