// The station flow on the simulated reader, for the flow's tests: a reader
// that counts its connects and can be made to fail, a rig of screen, reader,
// tag and flow, and a cloud on loopback whose answers each test chooses.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flow/flow_test_util.h"
#include "flow/stationflow.h"
#include "nfc/memory_transport.h"
#include "serialcode/serialcode.h"

namespace agent::testing {

using namespace std::chrono_literals;

inline const classify::FillData kFill{"RX4471", "00093-7180-56", "Take one tablet by mouth daily", "en"};

inline std::string validSerial(std::string body) { return body + *serialcode::CheckCharacter(body); }

// The simulated reader, with a count of connects (each wait for a chip makes
// them) and a way to make every connect fail as a reader in trouble would.
class Reader : public nfc::Transport, public nfc::ReaderNamer, public nfc::Reacquirer {
 public:
  std::shared_ptr<nfc::MemoryTransport> mem = nfc::NewSimulatedReader();

  base::Status Close() override { return mem->Close(); }
  base::Status Connect(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      ++connects_;
      cv_.notify_all();
      if (fail_) return base::Fail(*fail_);
    }
    return mem->Connect(ctx);
  }
  base::Expected<nfc::Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override {
    return mem->Transmit(ctx, apdu);
  }
  base::Status Reacquire(const base::Context& ctx, nfc::Recovery step) override { return mem->Reacquire(ctx, step); }
  std::string ReaderName() const override { return mem->ReaderName(); }

  void Fail(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
    connects_ = 0;
  }
  int Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  bool AwaitConnects(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kWait, [&] { return connects_ >= n; });
  }
  void Lift() {
    mem->Update([](nfc::MemoryTransport& m) { m.NoCard = true; });
  }
  void Place() {
    mem->Update([](nfc::MemoryTransport& m) { m.NoCard = false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  std::optional<base::Error> fail_;
};

inline std::shared_ptr<nfc::Tag> tagOn(std::shared_ptr<nfc::Transport> t, std::string prefix = "") {
  nfc::Config c;
  c.Transport = std::move(t);
  c.URLPrefix = std::move(prefix);
  c.Poll = 5ms;
  auto tag = nfc::New(std::move(c));
  EXPECT_TRUE(tag.has_value());
  return std::shared_ptr<nfc::Tag>(std::move(*tag));
}

struct Rig {
  struct Options {
    bool reader = true;
    station::ArmBy arm_by = station::ArmBy::Scan;
    station::Ticks ticks;  // the arming's clock; the steady clock when empty
    std::shared_ptr<binding::Client> client;
    ChipTimings timings{30ms, 20ms, 5ms};
    std::vector<station::ReasonOption> reasons;  // the pages' reason list
    base::Duration idle{};                       // the work mode's idle limit and the arming's window
  };

  explicit Rig(Options o) : screen(o.arm_by, station::RunFlow::TwoScan, o.ticks, o.reasons, o.idle) {
    if (o.reader) {
      reader = std::make_shared<Reader>();
      tag = tagOn(reader);
    }
    flow = std::make_shared<stationFlow>(*screen.publisher, readers, o.client, tag, "bench-2", o.timings);
    controller.emplace(screen.server, *flow);
  }
  Rig() : Rig(Options{}) {}
  ~Rig() {
    ctx.Cancel();
    controller.reset();
    flow.reset();
  }

  void Start() { flow->Start(ctx); }
  void Mode(const std::string& mode, const std::string& reason = "") {
    auto m = station::ParseMode(mode);
    ASSERT_TRUE(m.has_value()) << mode;
    ASSERT_TRUE(screen.server.RequestMode(*m, reason).has_value());
  }
  // Writes a URL for serial onto the chip, with the station's prefix unless
  // another is given.
  void Chip(const std::string& serial, const std::string& prefix = "") {
    auto writer = tagOn(reader->mem, prefix);
    ASSERT_TRUE(writer->Write(base::Context::Background(), serial).has_value());
    (void)writer->Close();
  }
  // Lays a vial whose chip carries serial on the reader: the chip's memory
  // changes while no chip is in the field, so the flow never reads half of it.
  void Place(const std::string& serial) {
    auto staged = nfc::NewSimulatedReader();
    auto writer = tagOn(staged);
    ASSERT_TRUE(writer->Write(base::Context::Background(), serial).has_value());
    (void)writer->Close();
    reader->Lift();
    for (int p = 0; p < nfc::MemoryTransport::kPages; ++p) reader->mem->SetPage(p, staged->ReadPage(p));
    reader->Place();
  }
  // Lifts the vial and waits until the flow has seen it go: more failed
  // connects than one wait for a chip makes.
  void LiftAndSettle(int connects = 20) {
    reader->Lift();
    reader->Fail(std::nullopt);
    ASSERT_TRUE(reader->AwaitConnects(connects));
  }
  std::optional<station::Vial> AwaitVial(station::VialStep step, std::size_t n = 1) {
    return screen.records.Await<station::Vial>([&](const station::Vial& v) { return v.step == step; }, n);
  }

  LogLines log;
  Screen screen;
  ReaderFlags readers;
  std::shared_ptr<Reader> reader;
  std::shared_ptr<nfc::Tag> tag;
  std::shared_ptr<stationFlow> flow;
  std::optional<station::ControllerGuard> controller;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
};

// A cloud on loopback: lookups, releases, voids and bindings answered with
// the status (and lookup body) the test sets, every request recorded.
class FakeCloud {
 public:
  struct Delete {
    std::string mode, serial, reason;
  };

  FakeCloud() {
    http_.set_keep_alive_max_count(1);  // so stop() need not wait out a kept-alive connection
    http_.Get("/api/bindings/lookup", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++lookups_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      res.status = lookup_status_;
      res.set_content(lookup_body_, "application/json");
    });
    http_.Delete("/api/bindings", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++delete_requests_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_deletes_; });
      deletes_.push_back({req.get_param_value("mode"), req.get_param_value("serial"), req.get_param_value("reason")});
      res.status = delete_status_;
      res.set_content("{}", "application/json");
      cv_.notify_all();
    });
    http_.Post("/api/bindings", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      binds_.push_back(req.body);
      res.status = bind_status_;
      res.set_content("{}", "application/json");
      cv_.notify_all();
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    task_ = std::thread([this] { http_.listen_after_bind(); });
    dir_ = std::filesystem::temp_directory_path() /
           ("pellion-flow-cloud-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "unwritable.jsonl");  // a folder where a file should be
  }
  ~FakeCloud() {
    Hold(false);
    HoldDeletes(false);
    http_.stop();
    task_.join();
    std::filesystem::remove_all(dir_);
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // A client of this cloud; with a queue file it cannot write when asked.
  std::shared_ptr<binding::Client> Client(bool queueWritable = true) {
    auto queue = dir_ / (queueWritable ? "queue.jsonl" : "unwritable.jsonl");
    auto c = binding::NewClient("http://127.0.0.1:" + std::to_string(port_), "key", "0.10.1", queue.string());
    EXPECT_TRUE(c.has_value());
    return std::shared_ptr<binding::Client>(std::move(*c));
  }

  // The lookup finds serial linked to RX4471, filled at at (RFC 3339).
  void Bound(const std::string& serial, const std::string& at = "2026-03-04T05:06:07Z") {
    Lookup(200, R"({"bound":true,"binding":{"serial":")" + serial +
                    R"(","rx_number":"RX4471","ndc":"00093-7180-56","sig":"Take one tablet by mouth daily",)"
                    R"("lang":"en","paired_at":")" +
                    at + R"("}})");
  }
  void Lookup(int status, std::string body = "{}") {
    std::lock_guard lock(mu_);
    lookup_status_ = status;
    lookup_body_ = std::move(body);
  }
  void DeleteStatus(int status) {
    std::lock_guard lock(mu_);
    delete_status_ = status;
  }
  // Lookups wait while held, as a slow cloud's would.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Releases and voids wait while held, answered only once let go.
  void HoldDeletes(bool on) {
    std::lock_guard lock(mu_);
    hold_deletes_ = on;
    cv_.notify_all();
  }
  // Releases and voids that have come in, answered or not.
  bool AwaitDeleteRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return delete_requests_ >= n; });
  }
  bool AwaitLookups(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return lookups_ >= n; });
  }
  void BindStatus(int status) {
    std::lock_guard lock(mu_);
    bind_status_ = status;
  }
  std::vector<Delete> Deletes() {
    std::lock_guard lock(mu_);
    return deletes_;
  }
  std::vector<std::string> Binds() {
    std::lock_guard lock(mu_);
    return binds_;
  }
  bool AwaitBinds(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return binds_.size() >= n; });
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread task_;
  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  int lookup_status_ = 404;
  std::string lookup_body_ = "{}";
  int delete_status_ = 200;
  int bind_status_ = 201;
  bool hold_ = false;
  int lookups_ = 0;
  bool hold_deletes_ = false;
  int delete_requests_ = 0;
  std::vector<Delete> deletes_;
  std::vector<std::string> binds_;
};

}  // namespace agent::testing
