// A random model of the station's release, relink and batch-void screens: the
// real station flow and station server on the simulated reader, against the
// mock cloud's own routes with a gate that fails or slows them on command.
// A run is a list of steps made from a seed (what a technician or the world
// does); after each step the run checks what must always hold:
//   - a screen says free, retired or linked only for what the cloud did;
//   - a release or void reaches the cloud only for a vial that was on the
//     reader when it was decided (or laid on the reader in a running batch);
//   - a batch mode that nothing runs does not outlive its request;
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

#include "base/file.h"
#include "binding/reason.h"
#include "flow/flow_rig_test_util.h"
#include "pellion-mock/server.h"
#include "station/arbiter.h"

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
    int r = pick(104);
    if (!steps.empty() && steps.back().op == Op::Decide && steps.back().act == "relink" && pick(2) == 0) {
      s.op = Op::Label;  // the corrected label, scanned soon after the relink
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
    } else {
      s.op = Op::DiskBack;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

inline std::string SerialOf(int vial) { return validSerial("MD0000" + std::string(1, static_cast<char>('A' + vial))); }
inline std::string RxOf(int vial) { return "RXM" + std::to_string(vial); }

// One run's world: the mock cloud behind its gate, the station on the
// simulated reader with its station server listening (the page's actions are
// posted to it as the page posts them), and what the test knows of both.
class World {
 public:
  World() : cloud_(gate(), {}) {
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
      case Op::Place: {
        std::string serial = SerialOf(s.vial);
        place(s.vial);
        std::lock_guard lock(mu_);
        on_reader_ = s.vial;
        if (batch_) batch_allowed_[serial] = {};
        // Any chip laid down while armed may be the one tapped.
        if (armed_) tapped_.insert(serial);
        break;
      }
      case Op::Lift: {
        rig_->reader->Lift();
        std::lock_guard lock(mu_);
        on_reader_.reset();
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
        if (entered && on_reader_) batch_allowed_[SerialOf(*on_reader_)] = {};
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
        std::string serial = s.vial == kShown ? shown() : SerialOf(s.vial);
        if (serial.empty()) break;  // nothing on the screen to decide about
        {
          std::lock_guard lock(mu_);
          bool irreversible = s.act == "release" || s.act == "void" || s.act == "relink";
          if (irreversible && on_reader_ && SerialOf(*on_reader_) == serial) allow(serial);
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
          if (on_reader_) tapped_.insert(SerialOf(*on_reader_));  // a chip already there is tapped at once
        }
        break;
      case Op::Sticker: {
        // A sticker the armed release takes names the vial in the hand.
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
        // are over, and what it had not sent waits in the queue.
        rig_.reset();
        client_.reset();
        std::optional<int> on;
        {
          std::lock_guard lock(mu_);
          on = on_reader_;
        }
        endBatch();
        startStation();
        if (on) place(*on);
        break;
      }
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
    // No arming outlives its session: the page can arm again, and cancel.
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
      {
        std::lock_guard lock(mu_);
        status = down_;
        pause = slow_;
        if (method == "DELETE" && path == "/api/bindings") checkDelete(serial);
      }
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

  // The station's client, flow and server on the queue file of this world,
  // with no chip on the reader.
  void startStation() {
    auto client = binding::NewClient("http://127.0.0.1:" + std::to_string(port_), "key", "0.10.1",
                                     (dir_ / "queue.jsonl").string());
    EXPECT_TRUE(client.has_value());
    client_ = std::shared_ptr<binding::Client>(std::move(*client));
    Rig::Options o;
    o.client = client_;
    for (const auto& r : binding::AllReasons()) o.reasons.push_back({r.Code(), r.Label()});
    rig_.emplace(o);
    rig_->screen.server.AddObserver([this](const station::Record& r) { checkRecord(r); });
    rig_->screen.server.SetTap(true);
    EXPECT_TRUE(rig_->screen.server.Start().has_value());
    rig_->reader->Lift();
    rig_->Start();
  }

  // Lays vial v on the reader: a chip of its own (its own UID, kept in pages
  // 0-2 with its check bytes as a real NTAG213 keeps it) carrying its serial.
  // The memory changes while no chip is in the field, so the flow never
  // reads half of it.
  void place(int v) {
    nfc::Bytes uid{0x04, 0xA2, 0x24, 0x1A, 0x2B, 0x60, static_cast<std::uint8_t>(0x80 + v)};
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
    auto& reader = *rig_->reader;
    reader.Lift();
    for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) reader.mem->SetPage(p, staged->ReadPage(p));
    reader.mem->Update([&](nfc::MemoryTransport& m) { m.UID = uid; });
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
    if (v && v->step == "result" && v->tone == "ok") {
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
        if (row.status == "voided" && !cloud_.Bindings().Retired(row.serial)) {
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

  std::filesystem::path dir_;
  mock::Server cloud_;
  int port_ = 0;
  std::thread serve_;
  std::shared_ptr<binding::Client> client_;
  std::optional<Rig> rig_;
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
      std::fprintf(stderr, "screen: %s %s %s [%s]\n", v.step.c_str(), v.serial.c_str(), v.title.c_str(),
                   v.tone.c_str());
    }
  }
  return found;
}

}  // namespace agent::testing::model
