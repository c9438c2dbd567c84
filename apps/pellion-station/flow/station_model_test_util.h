// A random model of the station's release, relink and batch-void screens and
// of blank-chip fills: the real station flow and station server and the real
// blank-chip scan loop on the simulated reader, against the mock cloud's own
// routes with a gate that fails or slows them on command. A run is a list of
// steps made from a seed (what a technician or the world does); after each
// step the run checks what must always hold:
//   - a screen says free, retired or linked only for what the cloud did;
//   - a release or void reaches the cloud only for a vial that was on the
//     reader when it was decided (or laid on the reader in a running batch),
//     and never for a chip stacked on another in a batch or an armed tap;
//   - a blank-chip fill writes only a chip that is free to write (never a
//     stacked one, never the vial it wrote last), binds only what it wrote,
//     and no serial is claimed twice, across restarts too;
//   - a chip's serial is linked in the cloud only to a fill that chip was
//     written or relinked for;
//   - the offline queue keeps every line across a restart, a clean one or
//     one killed without its shutdown, and repeats none;
//   - a batch mode that nothing runs does not outlive its request, and the
//     idle limit ends any work mode;
//   - the station gets back to filling, and shuts down, whatever came before.
// The test runs a fixed seed and a fresh one; bench/model runs many and cuts
// a failing run down to the steps that still fail.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/file.h"
#include "binding/queue.h"
#include "binding/reason.h"
#include "flow/flow_rig_test_util.h"
#include "pellion-mock/server.h"
#include "station/arbiter.h"
#include "tests/model_blank_test_util.h"

namespace agent::testing::model {

using namespace std::chrono_literals;

inline constexpr int kVials = 4;

enum class Op {
  Place,         // lays vial `vial` on the reader, swapping out any other
  Lift,          // lifts whatever is on the reader
  Release,       // the Release & Void screen
  Batch,         // a batch void under a known reason
  BatchUnknown,  // a batch void under a reason nobody knows
  Fill,          // back to filling
  Decide,        // a page decision about a vial
  Label,         // a fill label scanned (for a relink that waits)
  Arm,           // the one-click release armed from the page
  Sticker,       // the sticker code of vial `vial` scanned (taken while armed)
  Disarm,        // the arming cancelled from the page
  CloudDown,     // the cloud answers 503 to everything
  CloudSlow,     // the cloud answers after a pause
  CloudUp,       // the cloud answers at once
  Replay,        // the offline queue is replayed
  Pause,         // time passes
  Restart,       // the station is closed and started again (the vial stays on the reader)
  DiskFull,      // every append to a file fails: the disk is full
  DiskBack,      // appends work again
  Stack,         // lays vial `vial` on the reader with an old label's chip stacked under it
  Idle,          // the work mode's idle limit runs out (its clock is moved on)
  Kill,          // the station dies without its shutdown and starts again; `vial` 1: while a replay is on the wire
  BlankFill,     // a fill label scanned in blank-chip mode
};

inline constexpr int kShown = -1;  // a decision about the vial the screen shows, as the page sends it

struct Step {
  Op op = Op::Pause;
  int vial = 0;     // Place; for Decide, kShown or a vial (a stale or stray page)
  std::string act;  // Decide: release, void, relink, cancel or next
};

inline std::string Describe(const Step& s) {
  switch (s.op) {
    case Op::Place:
      return "place vial " + std::to_string(s.vial);
    case Op::Lift:
      return "lift";
    case Op::Release:
      return "release screen";
    case Op::Batch:
      return "batch void";
    case Op::BatchUnknown:
      return "batch void, unknown reason";
    case Op::Fill:
      return "fill";
    case Op::Decide:
      return s.act + (s.vial == kShown ? std::string(" the vial shown") : " vial " + std::to_string(s.vial));
    case Op::Label:
      return "fill label";
    case Op::Arm:
      return "arm";
    case Op::Sticker:
      return "sticker of vial " + std::to_string(s.vial);
    case Op::Disarm:
      return "disarm";
    case Op::CloudDown:
      return "cloud down";
    case Op::CloudSlow:
      return "cloud slow";
    case Op::CloudUp:
      return "cloud up";
    case Op::Replay:
      return "replay";
    case Op::Pause:
      return "pause";
    case Op::Restart:
      return "restart";
    case Op::DiskFull:
      return "disk full";
    case Op::DiskBack:
      return "disk back";
    case Op::Stack:
      return "place vial " + std::to_string(s.vial) + " with a second chip under it";
    case Op::Idle:
      return "idle limit";
    case Op::Kill:
      return s.vial == 1 ? "kill during a replay" : "kill";
    case Op::BlankFill:
      return "blank-chip fill";
  }
  return "?";
}

inline std::string Describe(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) out += "  " + std::to_string(i) + ": " + Describe(steps[i]) + "\n";
  return out;
}

// The steps of one run. Decisions mostly name the vial on the reader, as the
// page does, and sometimes another one, as a late or stale page does.
inline std::vector<Step> MakeSteps(std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<std::uint64_t>(k)); };
  const char* acts[] = {"release", "void", "relink", "cancel", "next"};
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) {
    Step s;
    int r = pick(120);
    if (!steps.empty() && steps.back().op == Op::Decide && steps.back().act == "relink" && pick(2) == 0) {
      s.op = Op::Label;  // the corrected label, scanned soon after the relink
    } else if (!steps.empty() && steps.back().op == Op::BlankFill && pick(3) == 0) {
      s.op = Op::BlankFill;  // the next label scanned before the vial is lifted
    } else if (r < 18) {
      s.op = Op::Place;
      s.vial = pick(kVials);
    } else if (r < 26) {
      s.op = Op::Lift;
    } else if (r < 34) {
      s.op = Op::Release;
    } else if (r < 40) {
      s.op = Op::Batch;
    } else if (r < 42) {
      s.op = Op::BatchUnknown;
    } else if (r < 47) {
      s.op = Op::Fill;
    } else if (r < 70) {
      s.op = Op::Decide;
      s.act = acts[pick(5)];
      s.vial = pick(4) != 0 ? kShown : pick(kVials);
    } else if (r < 74) {
      s.op = Op::Label;
    } else if (r < 78) {
      s.op = Op::CloudDown;
    } else if (r < 83) {
      s.op = Op::CloudSlow;
    } else if (r < 88) {
      s.op = Op::CloudUp;
    } else if (r < 91) {
      s.op = Op::Replay;
    } else if (r < 94) {
      s.op = Op::Arm;
    } else if (r < 97) {
      s.op = Op::Sticker;
      s.vial = pick(kVials);
    } else if (r < 98) {
      s.op = Op::Disarm;
    } else if (r < 100) {
      s.op = Op::Pause;
    } else if (r < 101) {
      s.op = Op::Restart;
    } else if (r < 102) {
      s.op = Op::DiskFull;
    } else if (r < 104) {
      s.op = Op::DiskBack;
    } else if (r < 107) {
      s.op = Op::Stack;
      s.vial = pick(kVials);
    } else if (r < 109) {
      s.op = Op::Idle;
    } else if (r < 111) {
      s.op = Op::Kill;
      s.vial = pick(2);
    } else {
      s.op = Op::BlankFill;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

inline std::string SerialOf(int vial) { return validSerial("MD0000" + std::string(1, static_cast<char>('A' + vial))); }
inline std::string RxOf(int vial) { return "RXM" + std::to_string(vial); }

// Serials blank-chip mode claims: the cloud's pool, then the station's own
// block.
inline std::vector<std::string> SerialsFrom(const std::string& prefix) {
  std::vector<std::string> out;
  for (char a = 'A'; a <= 'D'; ++a) {
    for (char b = 'A'; b <= 'H'; ++b) out.push_back(validSerial(prefix + a + b));
  }
  return out;
}

// A queue file's lines, each as often as it is there.
inline std::multiset<std::string> QueueLines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

inline std::optional<std::string> ReadIfThere(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run's world: the mock cloud behind its gate, the station on the
// simulated reader with its station server listening (the page's actions are
// posted to it as the page posts them), and what the test knows of both.
class World {
 public:
  World() : cloud_(gate(), SerialsFrom("MP000")) {
    dir_ = std::filesystem::temp_directory_path() /
           ("pellion-model-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    listen();
    serve_ = std::thread([this] { cloud_.Serve(); });
    for (int v = 0; v < kVials; ++v) bind(v, RxOf(v));
    startStation();
  }
  ~World() {
    faults_.reset();
    blank_.reset();
    rig_.reset();  // the flow and its tasks end first: nothing may hang here
    client_.reset();
    cloud_.Stop();
    serve_.join();
    std::filesystem::remove_all(dir_);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  void Do(const Step& s) {
    switch (s.op) {
      case Op::Place:
      case Op::Stack: {
        bool stacked = s.op == Op::Stack;
        saveChip();
        place(s.vial, stacked);
        std::lock_guard lock(mu_);
        std::string serial = chip_serial_[s.vial];
        on_reader_ = s.vial;
        stacked_ = stacked;
        // A batch voids, and an armed tap releases, only a vial that answers
        // as one chip.
        if (batch_ && !stacked) batch_allowed_[serial] = {};
        // Any chip laid down while armed may be the one tapped.
        if (armed_ && !stacked) tapped_.insert(serial);
        break;
      }
      case Op::Lift: {
        liftVial();
        break;
      }
      case Op::Release:
        if (post("/mode", {{"mode", std::string(station::ModeName(station::WorkMode::Release))}}) == 200) endBatch();
        break;
      case Op::Batch: {
        bool entered = post("/mode", {{"mode", std::string(station::ModeName(station::WorkMode::BatchVoid))},
                                      {"reason", "other"}}) == 200;
        std::lock_guard lock(mu_);
        if (entered && armed_) disarmed();
        batch_ = entered;
        // A vial left on the reader is the batch's first.
        if (entered && on_reader_ && !stacked_) batch_allowed_[chip_serial_[*on_reader_]] = {};
        break;
      }
      case Op::BatchUnknown:
        (void)post("/mode", {{"mode", std::string(station::ModeName(station::WorkMode::BatchVoid))},
                             {"reason", "not_a_reason"}});
        break;
      case Op::Fill:
        if (post("/mode", {{"mode", std::string(station::ModeName(station::WorkMode::Fill))}}) == 200) endBatch();
        break;
      case Op::Decide: {
        std::string serial = s.vial == kShown ? shown() : chipSerial(s.vial);
        if (serial.empty()) break;  // nothing on the screen to decide about
        {
          std::lock_guard lock(mu_);
          bool irreversible = s.act == "release" || s.act == "void" || s.act == "relink";
          if (irreversible && on_reader_ && chip_serial_[*on_reader_] == serial) allow(serial);
        }
        (void)post("/vial", {{"act", s.act}, {"serial", serial}, {"reason", "other"}});
        break;
      }
      case Op::Label: {
        classify::FillData fill = kFill;
        fill.RxNumber = "RXL" + std::to_string(++labels_);
        (void)rig_->flow->OfferFill(fill);
        break;
      }
      case Op::Arm:
        if (post("/arm", {{"armed", true}}) == 200) {
          std::lock_guard lock(mu_);
          armed_ = true;
          tapped_.clear();
          disarmed_at_.reset();  // a new arming: an earlier one's end is past
          // A chip already there is tapped at once.
          if (on_reader_ && !stacked_) tapped_.insert(chip_serial_[*on_reader_]);
        }
        break;
      case Op::Sticker: {
        // A sticker the armed release takes names the vial in the hand (by
        // the serial printed on it, whatever its chip was written with since).
        std::string serial = SerialOf(s.vial);
        std::unique_lock lock(mu_);
        bool armed = armed_;
        if (armed) allow(serial);
        lock.unlock();
        bool taken = rig_->flow->OfferSerial(serial);
        lock.lock();
        if (armed && !taken) --allowed_[serial];
        if (taken) disarmed();
        break;
      }
      case Op::Disarm:
        (void)post("/arm", {{"armed", false}});
        {
          std::lock_guard lock(mu_);
          disarmed();
        }
        break;
      case Op::CloudDown:
        setCloud(503, 0ms);
        break;
      case Op::CloudSlow:
        setCloud(0, 300ms);
        break;
      case Op::CloudUp:
        setCloud(0, 0ms);
        break;
      case Op::Replay:
        (void)client_->Drain();
        break;
      case Op::Pause:
        std::this_thread::sleep_for(60ms);
        break;
      case Op::Restart: {
        // A closed station ends what it was doing: the arming and the batch
        // are over, and what it had not sent waits in the queue, every line
        // of it once (an unlink the cloud had not answered joins it).
        auto before = QueueLines(queueText());
        saveChip();
        stopStation();
        auto after = QueueLines(queueText());
        for (const auto& line : before) {
          if (after.count(line) < before.count(line)) violation("a clean shutdown lost the queued line " + line);
        }
        for (const auto& line : after) {
          if (before.contains(line) && after.count(line) > before.count(line)) {
            violation("a clean shutdown queued the line again: " + line);
          }
        }
        endBatch();
        startStation();
        checkQueueKept(after);
        replace();
        break;
      }
      case Op::Kill:
        kill(s.vial == 1);
        break;
      case Op::Idle:
        idleOut();
        break;
      case Op::BlankFill:
        blankFill();
        break;
      case Op::DiskFull:
        if (!faults_) {
          faults_.emplace([](std::size_t) { return base::WriteFault{base::WriteFault::Kind::NoSpace, 0}; });
        }
        break;
      case Op::DiskBack:
        faults_.reset();
        break;
    }
    std::this_thread::sleep_for(15ms);
    if (s.op == Op::BatchUnknown) checkNoIdleBatch();
    checkCloud();
  }

  // The station returns to filling on request, whatever came before.
  void BackToFill() {
    setCloud(0, 0ms);
    auto& server = rig_->screen.server;
    if (int status = post("/mode", {{"mode", std::string(station::ModeName(station::WorkMode::Fill))}});
        status != 200) {
      violation("the station refused to go back to filling: " + std::to_string(status));
      return;
    }
    endBatch();
    for (int i = 0; i < 200 && server.WorkMode() != station::WorkMode::Fill; ++i) std::this_thread::sleep_for(10ms);
    if (server.WorkMode() != station::WorkMode::Fill) {
      violation("the station stayed in " + std::string(station::ModeName(server.WorkMode())));
      return;
    }
    // No arming outlives its session: the page can arm again, and cancel
    // (with no vial on the reader, which the arming would take).
    liftVial();
    std::string answer;
    int armed = post("/arm", {{"armed", true}}, &answer);
    for (int i = 0; i < 100 && armed != 200; ++i) {
      std::this_thread::sleep_for(10ms);
      armed = post("/arm", {{"armed", true}}, &answer);
    }
    if (armed != 200) {
      violation("the one-click release cannot be armed again: " + std::to_string(armed) + " " + answer);
      return;
    }
    if (post("/arm", {{"armed", false}}) != 200) violation("the arming just made could not be cancelled");
    // And a fill label is taken again, once the arming has ended.
    for (int i = 0; i < 200 && server.WorkMode() != station::WorkMode::Fill; ++i) std::this_thread::sleep_for(10ms);
    if (!server.ClaimFill()) {
      violation("the station does not take a fill label (" + std::string(station::ModeName(server.WorkMode())) + ")");
      return;
    }
    server.ReleaseFill();
  }

  std::vector<std::string> LogLines() const { return rig_->log.Lines(); }
  std::vector<station::Vial> Screens() const { return rig_->screen.records.Of<station::Vial>(); }

  std::vector<std::string> Violations() {
    std::lock_guard lock(mu_);
    return violations_;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  // Posts an action as the station's page does; the status, 0 when nothing
  // answered.
  int post(const std::string& path, const nlohmann::json& body, std::string* answer = nullptr) {
    std::string addr = rig_->screen.server.Addr();
    auto colon = addr.rfind(':');
    httplib::Client http(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
    http.set_read_timeout(10, 0);
    httplib::Headers headers{{"Origin", "http://" + addr}, {"Sec-Fetch-Site", "same-origin"}};
    auto res = http.Post(path, headers, body.dump(), "application/json");
    if (res && answer) *answer = res->body;
    return res ? res->status : 0;
  }

  mock::Gate gate() {
    return [this](const std::string& method, const std::string& path, const std::string& serial) {
      int status = 0;
      base::Duration pause{};
      bool killNow = false;
      {
        std::lock_guard lock(mu_);
        // A killed station sends nothing more.
        if (dead_) return 503;
        status = down_;
        pause = slow_;
        if (path == "/api/bindings" && (method == "DELETE" || method == "POST"))
          killNow = std::exchange(kill_on_send_, false);
        if (method == "DELETE" && path == "/api/bindings") checkDelete(serial);
      }
      // Killed with this request on the wire: the cloud still serves it,
      // and the station never hears the answer.
      if (killNow) snapshot();
      if (pause > base::Duration{}) std::this_thread::sleep_for(pause);
      return status;
    };
  }

  void listen() {
    std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
    for (int tries = 0; tries < 50; ++tries) {
      int port = 20000 + static_cast<int>(rng() % 30000);
      if (cloud_.Listen("127.0.0.1:" + std::to_string(port)).has_value()) {
        port_ = port;
        return;
      }
    }
    ADD_FAILURE() << "no free port for the mock";
  }

  void bind(int vial, const std::string& rx) {
    chip_fill_[vial] = rx;
    chip_serial_[vial] = SerialOf(vial);
    mock::Record r;
    r.serial = SerialOf(vial);
    r.rx_number = rx;
    r.ndc = "00093-7180-56";
    r.sig = "Take one";
    r.lang = "en";
    r.station_id = "bench-2";
    EXPECT_TRUE(cloud_.Bindings().Add(r));
  }

  void setCloud(int status, base::Duration pause) {
    std::lock_guard lock(mu_);
    down_ = status;
    slow_ = pause;
  }

  void allow(const std::string& serial) { ++allowed_[serial]; }

  // The serial vial v's chip carries now.
  std::string chipSerial(int v) {
    std::lock_guard lock(mu_);
    return chip_serial_[v];
  }

  // The station's client, flow and server on the queue file of this world,
  // with no chip on the reader.
  void startStation() {
    auto client = binding::NewClient("http://127.0.0.1:" + std::to_string(port_), "key", "0.10.1",
                                     (dir_ / "queue.jsonl").string());
    EXPECT_TRUE(client.has_value());
    client_ = std::shared_ptr<binding::Client>(std::move(*client));
    Rig::Options o;
    o.client = client_;
    for (const auto& r : binding::AllReasons())
      o.reasons.push_back({std::string(binding::ReasonCode(r)), std::string(binding::ReasonLabel(r))});
    // The idle limit runs on a clock of the model's own, which moves only
    // when a step says the time has passed.
    o.idle = 200ms;
    o.ticks = [this] { return ticks_base_ + std::chrono::nanoseconds(ticks_moved_.load()); };
    rig_.emplace(o);
    rig_->screen.server.AddObserver([this](const station::Record& r) { checkRecord(r); });
    rig_->screen.server.SetTap(true);
    EXPECT_TRUE(rig_->screen.server.Start().has_value());
    rig_->reader->Lift();
    rig_->Start();
    // Blank-chip mode on the same chip session, client and flow, as the
    // station runs it; it remembers nothing of a run before.
    blank_.emplace(*rig_->screen.publisher, rig_->readers, "http://127.0.0.1:" + std::to_string(port_),
                   SerialsFrom("MB000"), ledgerFile(), client_, rig_->tag, rig_->flow.get());
    std::lock_guard lock(mu_);
    last_written_.reset();
  }

  // Closes the station as its shutdown does.
  void stopStation() {
    blank_.reset();
    rig_.reset();
    client_.reset();
  }

  std::string queueFile() const { return (dir_ / "queue.jsonl").string(); }
  std::string ledgerFile() const { return (dir_ / "serials-used.jsonl").string(); }
  std::string queueText() const { return ReadIfThere(queueFile()).value_or(""); }

  // A station just started holds the queue it found, line for line.
  void checkQueueKept(const std::multiset<std::string>& expected) {
    auto now = QueueLines(queueText());
    if (now != expected) {
      violation("the queue changed as the station started: " + std::to_string(expected.size()) + " lines became " +
                std::to_string(now.size()));
    }
    if (int pending = client_->PendingCount(); pending != static_cast<int>(expected.size())) {
      violation("the station started with " + std::to_string(pending) + " lines waiting while its queue holds " +
                std::to_string(expected.size()));
    }
    for (const auto& line : expected) {
      if (binding::ParseQueueLine(line).kind == binding::QueueEntry::Kind::Drop) {
        violation("the queue holds a torn or unreadable line: " + line);
      }
    }
  }

  // What a station killed now leaves behind: its files as they are on disk
  // and the chip on the reader as it is. From here on it reaches nothing.
  void snapshot() {
    Killed k;
    k.queue = ReadIfThere(queueFile());
    k.ledger = ReadIfThere(ledgerFile());
    std::lock_guard lock(mu_);
    if (on_reader_) k.chip = chipPages();
    killed_ = std::move(k);
    dead_ = true;
  }

  // The station dies without its shutdown (kill -9), with a replay on the
  // wire when midReplay and the queue holds anything, and starts again on
  // what it left on disk.
  void kill(bool midReplay) {
    if (midReplay && client_->PendingCount() > 0) {
      {
        std::lock_guard lock(mu_);
        kill_on_send_ = true;
      }
      (void)client_->Drain();
      std::lock_guard lock(mu_);
      kill_on_send_ = false;
    }
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      taken = killed_.has_value();
    }
    if (!taken) snapshot();
    // The dead station's threads are ended here, as the system would end
    // them; nothing they do after the kill reaches the cloud (it answers
    // them 503), the files (put back as the kill left them) or the chip.
    stopStation();
    auto restore = [](const std::filesystem::path& p, const std::optional<std::string>& text) {
      std::filesystem::remove(p);
      if (text) std::ofstream(p, std::ios::binary | std::ios::trunc) << *text;
    };
    restore(queueFile(), killed_->queue);
    restore(ledgerFile(), killed_->ledger);
    {
      std::lock_guard lock(mu_);
      if (on_reader_ && killed_->chip) chips_[*on_reader_] = *killed_->chip;
      dead_ = false;
    }
    auto left = QueueLines(killed_->queue.value_or(""));
    killed_.reset();
    endBatch();
    startStation();
    checkQueueKept(left);
    checkLedger();
    replace();
  }

  // The idle limit of the work mode passes: the station goes back to
  // filling by itself, and any arming and batch end.
  void idleOut() {
    // The clock moves on again at each look: a vial read just after the
    // step began renews the limit once, as it would have minutes ago; only
    // a station that keeps renewing it stays in its work mode.
    auto& server = rig_->screen.server;
    for (int i = 0; i < 200 && server.WorkMode() != station::WorkMode::Fill; ++i) {
      ticks_moved_ += std::chrono::nanoseconds(1h).count();
      std::this_thread::sleep_for(10ms);
    }
    endBatch();
    if (server.WorkMode() != station::WorkMode::Fill) {
      violation("the idle limit passed and the station stayed in " + std::string(station::ModeName(server.WorkMode())));
      return;
    }
    // A batch that was running has ended too.
    auto running = [&] {
      auto batches = rig_->screen.records.Of<station::Batch>();
      return !batches.empty() && batches.back().running;
    };
    for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(10ms);
    if (running()) violation("the idle limit passed and the batch still runs");
  }

  // A fill label scanned in blank-chip mode, and what it may have done.
  void blankFill() {
    std::string rx = "RXB" + std::to_string(++blank_fills_);
    std::optional<int> on;
    bool stacked = false, last = false;
    std::optional<std::array<nfc::MemoryTransport::Page, nfc::MemoryTransport::kPages>> before;
    std::optional<mock::Record> boundBefore;
    bool cloudUp = false;
    {
      std::lock_guard lock(mu_);
      on = on_reader_;
      stacked = stacked_;
      last = on && last_written_ == on;
      cloudUp = down_ == 0;
      if (on) {
        before = chipPages();
        boundBefore = cloud_.Bindings().Lookup(chip_serial_[*on]);
      }
    }
    std::size_t logged = rig_->log.Lines().size();
    if (!blank_->Scan("PX|" + rx + "|00093-7180-56|Take one", rig_->log)) {
      violation("blank-chip mode did not finish the fill " + rx);
      return;
    }
    checkLedger();
    std::string written;
    auto lines = rig_->log.Lines();
    static const std::regex wrote(R"(\[write\] ok serial=(\S+) url=)");
    bool relink = false;  // the label went to a relink that waited for it
    for (std::size_t i = logged; i < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_search(lines[i], m, wrote)) written = m[1];
      if (lines[i].find("fill rx=" + rx + " handed to the relink") != std::string::npos) relink = true;
    }
    std::lock_guard lock(mu_);
    if (relink) {
      relink_rx_.insert(rx);
      return;
    }
    bool changed = on && chipPages() != *before;
    if (!changed) {
      if (!written.empty())
        violations_.push_back("blank-chip mode says it wrote " + written + " but the chip is as it was");
      forbidden_rx_.insert(rx);  // nothing written: the fill is never linked
      return;
    }
    std::string vial = "vial " + std::to_string(*on);
    if (stacked) violations_.push_back("a blank-chip fill wrote " + vial + ", which answers as two chips");
    if (last) violations_.push_back("a blank-chip fill wrote over " + vial + ", the vial it had just written");
    auto boundAfter = cloud_.Bindings().Lookup(chip_serial_[*on]);
    if (cloudUp && down_ == 0 && boundBefore && boundAfter && boundAfter->rx_number == boundBefore->rx_number) {
      violations_.push_back("a blank-chip fill wrote over " + vial + ", whose serial " + chip_serial_[*on] +
                            " the cloud links to " + boundBefore->rx_number);
    }
    if (written.empty()) {
      violations_.push_back("a blank-chip fill changed " + vial + " without a verified write");
      forbidden_rx_.insert(rx);
      return;
    }
    // A serial kept from a refused fill is written by the next one; one
    // that went onto a chip before never goes onto another.
    if (!ledgerSerials().contains(written)) {
      violations_.push_back("blank-chip mode wrote " + written + ", which its ledger does not hold");
    }
    if (!written_.insert(written).second) {
      violations_.push_back("blank-chip mode wrote " + written + " onto a second chip");
    }
    chip_serial_[*on] = written;
    chip_fill_[*on] = rx;
    last_written_ = on;
  }

  // The serials in the ledger; each may be there once.
  std::multiset<std::string> ledgerSerials() {
    std::multiset<std::string> out;
    std::istringstream in(ReadIfThere(ledgerFile()).value_or(""));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("serial") && j["serial"].is_string()) out.insert(j["serial"].get<std::string>());
    }
    return out;
  }
  void checkLedger() {
    auto serials = ledgerSerials();
    for (auto it = serials.begin(); it != serials.end(); it = serials.upper_bound(*it)) {
      if (serials.count(*it) > 1) violation("the serial " + *it + " was claimed twice");
    }
  }

  // What the cloud holds against what the chips carry: a blank-chip fill
  // that wrote nothing is linked to nothing, and a chip's serial is linked
  // only to a fill the chip was written for or relinked to (labels
  // scanned for a relink).
  void checkCloud() {
    std::lock_guard lock(mu_);
    for (const auto& r : cloud_.Bindings().List()) {
      if (forbidden_rx_.contains(r.rx_number)) {
        violations_.push_back("the cloud links " + r.serial + " to " + r.rx_number +
                              ", a blank-chip fill that wrote no chip");
      }
    }
    for (const auto& [vial, serial] : chip_serial_) {
      auto bound = cloud_.Bindings().Lookup(serial);
      if (!bound || bound->rx_number.starts_with("RXL") || relink_rx_.contains(bound->rx_number) ||
          bound->rx_number == chip_fill_[vial]) {
        continue;
      }
      violations_.push_back("vial " + std::to_string(vial) + " carries " + serial + ", which the cloud links to " +
                            bound->rx_number + " instead of " + chip_fill_[vial]);
    }
  }

  // The chip on the reader's memory (mu_ held).
  std::array<nfc::MemoryTransport::Page, nfc::MemoryTransport::kPages> chipPages() {
    std::array<nfc::MemoryTransport::Page, nfc::MemoryTransport::kPages> pages{};
    for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) pages[p] = rig_->reader->mem->ReadPage(p);
    return pages;
  }
  // Keeps the memory of the vial on the reader, as it goes away.
  void saveChip() {
    std::lock_guard lock(mu_);
    if (on_reader_) chips_[*on_reader_] = chipPages();
  }
  void liftVial() {
    saveChip();
    rig_->reader->Lift();
    std::lock_guard lock(mu_);
    on_reader_.reset();
    stacked_ = false;
  }
  // Lays the vial that was on the reader on the new station's reader.
  void replace() {
    std::optional<int> on;
    bool stacked = false;
    {
      std::lock_guard lock(mu_);
      on = on_reader_;
      stacked = stacked_;
    }
    if (on) place(*on, stacked);
  }

  // Lays vial v on the reader, with an old label's chip under it when
  // stacked: a chip of its own (its own UID, kept in pages 0-2 with its check
  // bytes as a real NTAG213 keeps it) carrying its serial, or what was last
  // written to it. The vial that was there keeps its memory. The memory
  // changes while no chip is in the field, so the flow never reads half of
  // it.
  void place(int v, bool stacked = false) {
    nfc::Bytes uid{0x04, 0xA2, 0x24, 0x1A, 0x2B, 0x60, static_cast<std::uint8_t>(0x80 + v)};
    auto& reader = *rig_->reader;
    std::optional<std::array<nfc::MemoryTransport::Page, nfc::MemoryTransport::kPages>> kept;
    {
      std::lock_guard lock(mu_);
      if (auto it = chips_.find(v); it != chips_.end()) kept = it->second;
    }
    if (kept) {
      reader.Lift();
      for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) reader.mem->SetPage(p, (*kept)[p]);
      reader.mem->Update([&](nfc::MemoryTransport& m) {
        m.UID = uid;
        m.Targets = stacked ? 2 : 0;
      });
      reader.Place();
      return;
    }
    auto staged = nfc::NewSimulatedReader();
    staged->Update([&](nfc::MemoryTransport& m) { m.UID = uid; });
    staged->SetPage(0, {uid[0], uid[1], uid[2], static_cast<std::uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2])});
    staged->SetPage(1, {uid[3], uid[4], uid[5], uid[6]});
    nfc::MemoryTransport::Page p2 = staged->ReadPage(2);
    p2[0] = static_cast<std::uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]);
    staged->SetPage(2, p2);
    auto writer = tagOn(staged);
    EXPECT_TRUE(writer->Write(base::Context::Background(), SerialOf(v)).has_value());
    (void)writer->Close();
    reader.Lift();
    for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) reader.mem->SetPage(p, staged->ReadPage(p));
    reader.mem->Update([&](nfc::MemoryTransport& m) {
      m.UID = uid;
      m.Targets = stacked ? 2 : 0;
    });
    reader.Place();
  }

  // The arming is over: a release it started may still be on its way for a
  // moment.
  void disarmed() {
    armed_ = false;
    if (!tapped_.empty() && !disarmed_at_) disarmed_at_ = std::chrono::steady_clock::now();
  }

  // The serial of the vial the screen shows now, or "".
  std::string shown() {
    auto vials = rig_->screen.records.Of<station::Vial>();
    return vials.empty() ? "" : vials.back().serial;
  }

  // The station took a change of work mode: any arming and batch are over.
  void endBatch() {
    std::lock_guard lock(mu_);
    if (armed_) disarmed();
    if (!batch_) return;
    batch_ = false;
    // A void the batch sent just before it ended may still be on its way
    // for a moment; after that, nothing more of it may reach the cloud.
    for (auto& [serial, allowed] : batch_allowed_) {
      if (!allowed.ended) allowed.ended = std::chrono::steady_clock::now();
    }
  }

  // Called under mu_, as the cloud receives a release or void of serial.
  void checkDelete(const std::string& serial) {
    if (!cloud_.Bindings().Lookup(serial)) return;  // touches nothing: a repeat, or an unknown chip
    bool served = down_ == 0;
    if (auto it = allowed_.find(serial); it != allowed_.end() && it->second > 0) {
      if (served) --it->second;
      return;
    }
    if (tapped_.contains(serial) && (!disarmed_at_ || std::chrono::steady_clock::now() - *disarmed_at_ < 1s)) {
      if (served) {  // one release per arming
        tapped_.clear();
        disarmed_at_.reset();
        armed_ = false;
      }
      return;
    }
    if (auto it = batch_allowed_.find(serial); it != batch_allowed_.end()) {
      auto& [ended, tried] = it->second;
      // A void first tried while its batch ran may come again from the
      // queue; one first tried after the batch ended should never have left.
      if (!tried && ended && std::chrono::steady_clock::now() - *ended > 300ms) {
        violations_.push_back("a void of " + serial + " reached the cloud after its batch had ended");
      }
      tried = true;
      if (served) batch_allowed_.erase(it);
      return;
    }
    violations_.push_back("the cloud was asked to unlink " + serial +
                          ", which was not on the reader when that was decided");
  }

  // What a record claims, held against the cloud as it is now.
  void checkRecord(const station::Record& r) {
    const auto* v = std::get_if<station::Vial>(&r);
    if (v && v->step == station::VialStep::Result && v->tone == station::Tone::Ok) {
      auto bound = cloud_.Bindings().Lookup(v->serial);
      if (v->title.find(" is free") != std::string::npos && bound) {
        violation("the screen says " + v->serial + " is free while the cloud still links it to " + bound->rx_number);
      } else if (v->title.find(" is retired") != std::string::npos && !cloud_.Bindings().Retired(v->serial)) {
        violation("the screen says " + v->serial + " is retired while the cloud has not retired it");
      } else if (v->title.find("Linked") != std::string::npos && (!bound || bound->rx_number != v->rx)) {
        violation("the screen says " + v->serial + " is linked to " + v->rx + " while the cloud links it to " +
                  (bound ? bound->rx_number : std::string("nothing")));
      }
    }
    if (const auto* b = std::get_if<station::Batch>(&r)) {
      for (const auto& row : b->rows) {
        if (row.status == station::BatchStatus::Voided && !cloud_.Bindings().Retired(row.serial)) {
          violation("a batch row says " + row.serial + " was voided while the cloud has not retired it");
        }
      }
    }
  }

  // A batch request the station did not run leaves it where it was.
  void checkNoIdleBatch() {
    auto& server = rig_->screen.server;
    if (server.WorkMode() != station::WorkMode::BatchVoid) return;
    std::this_thread::sleep_for(50ms);
    auto batches = rig_->screen.records.Of<station::Batch>();
    if (server.WorkMode() == station::WorkMode::BatchVoid && (batches.empty() || !batches.back().running)) {
      violation("the station is in batch void with no batch running");
    }
  }

  void violation(std::string what) {
    std::lock_guard lock(mu_);
    violations_.push_back(std::move(what));
  }

  std::mutex mu_;
  int down_ = 0;
  base::Duration slow_{};
  std::optional<int> on_reader_;
  std::map<std::string, int> allowed_;  // decisions about a vial on the reader, not yet carried out
  // Vials laid on the reader in a running batch: when the batch ended, and
  // whether the void has reached the cloud once.
  struct BatchVial {
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool tried = false;
  };
  std::map<std::string, BatchVial> batch_allowed_;
  bool batch_ = false;
  bool armed_ = false;  // armed from the page, and no sticker taken since
  // Chips laid on the reader while armed (one of them may be released), and
  // when the arming ended.
  std::set<std::string> tapped_;
  std::optional<std::chrono::steady_clock::time_point> disarmed_at_;
  std::vector<std::string> violations_;
  int labels_ = 0;
  bool stacked_ = false;  // the vial on the reader has a second chip under it
  // What each vial's chip carries and the fill it was written or linked
  // for, and the memory of each vial that has left the reader.
  std::map<int, std::string> chip_serial_;
  std::map<int, std::string> chip_fill_;
  std::map<int, std::array<nfc::MemoryTransport::Page, nfc::MemoryTransport::kPages>> chips_;
  std::optional<int> last_written_;     // the vial blank-chip mode wrote last in this run of the station
  std::set<std::string> forbidden_rx_;  // blank-chip fills that wrote nothing
  std::set<std::string> relink_rx_;     // blank-chip fill labels a waiting relink took
  int blank_fills_ = 0;
  std::set<std::string> written_;  // every serial blank-chip mode has written
  // A kill: taken at the next request the cloud receives, and then the
  // station is dead until it starts again.
  bool kill_on_send_ = false;
  bool dead_ = false;
  struct Killed {
    std::optional<std::string> queue, ledger;
    std::optional<std::array<nfc::MemoryTransport::Page, nfc::MemoryTransport::kPages>> chip;
  };
  std::optional<Killed> killed_;
  // The idle limit's clock: frozen, moved on by the steps that wait it out.
  const std::chrono::steady_clock::time_point ticks_base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> ticks_moved_{0};

  std::filesystem::path dir_;
  mock::Server cloud_;
  int port_ = 0;
  std::thread serve_;
  std::shared_ptr<binding::Client> client_;
  std::optional<Rig> rig_;
  std::optional<BlankMode> blank_;
  std::optional<base::ScopedWriteFaults> faults_;
};

// Runs the steps in a fresh world; the violations it found, with the step
// each came after.
inline std::vector<std::string> RunSteps(const std::vector<Step>& steps) {
  std::vector<std::string> found;
  World w;
  for (std::size_t i = 0; i < steps.size() && found.empty(); ++i) {
    w.Do(steps[i]);
    for (auto& v : w.Violations()) found.push_back("after step " + std::to_string(i) + ": " + v);
  }
  if (found.empty()) {
    w.BackToFill();
    for (auto& v : w.Violations()) found.push_back("at the end: " + v);
  }
  if (!found.empty() && std::getenv("PELLION_MODEL_DEBUG")) {  // what the station logged and showed
    for (auto& l : w.LogLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    for (auto& v : w.Screens()) {
      std::fprintf(stderr, "screen: %s %s %s [%s]\n", std::string(station::Word(v.step)).c_str(), v.serial.c_str(),
                   v.title.c_str(), std::string(station::Word(v.tone)).c_str());
    }
  }
  return found;
}

// The rule a violation broke: its text without the step it came after and
// with every word that holds a digit (a serial, a count, an Rx number) made
// "#", so that a run cut down counts as failing only when it breaks the same
// rule, not when it stumbles on another one.
inline std::string RuleOf(const std::string& violation) {
  std::string text = violation;
  static const std::regex where(R"(^(after step [0-9]+|at the end): )");
  text = std::regex_replace(text, where, "");
  static const std::regex numbered(R"([A-Za-z]*[0-9][A-Za-z0-9]*)");
  return std::regex_replace(text, numbered, "#");
}

// Cuts steps down to a shorter list that fails still holds for: first runs
// of steps (halves, then quarters, down to pairs), then single steps, until
// no single step can go. A list fails does not hold for comes back as it
// was.
inline std::vector<Step> Shrink(std::vector<Step> steps, const std::function<bool(const std::vector<Step>&)>& fails) {
  auto without = [&](std::size_t from, std::size_t n) {
    auto fewer = steps;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(from),
                fewer.begin() + static_cast<std::ptrdiff_t>(from + n));
    return fewer;
  };
  for (std::size_t n = steps.size() / 2; n >= 2; n /= 2) {
    for (std::size_t from = 0; from + n <= steps.size();) {
      auto fewer = without(from, n);
      if (fails(fewer)) {
        steps = std::move(fewer);
      } else {
        from += n;
      }
    }
  }
  for (bool cut = true; cut;) {
    cut = false;
    for (std::size_t i = steps.size(); i-- > 0;) {
      auto fewer = without(i, 1);
      if (fails(fewer)) {
        steps = std::move(fewer);
        cut = true;
      }
    }
  }
  return steps;
}

// The steps as the table of step lists that once broke a rule writes them.
inline std::string AsCode(const std::vector<Step>& steps) {
  static const char* names[] = {"Place",     "Lift",    "Release", "Batch",   "BatchUnknown", "Fill",
                                "Decide",    "Label",   "Arm",     "Sticker", "Disarm",       "CloudDown",
                                "CloudSlow", "CloudUp", "Replay",  "Pause",   "Restart",      "DiskFull",
                                "DiskBack",  "Stack",   "Idle",    "Kill",    "BlankFill"};
  std::string out = "{";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string vial = s.vial == kShown ? "kShown" : std::to_string(s.vial);
    out +=
        std::string(i ? ",\n " : "") + "{Op::" + names[static_cast<int>(s.op)] + ", " + vial + ", \"" + s.act + "\"}";
  }
  return out + "}";
}

}  // namespace agent::testing::model
