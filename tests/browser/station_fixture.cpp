// The real station server in a small program the browser tests drive. It
// serves the embedded pages on 127.0.0.1, prints "listening <url>", then reads
// one JSON command per line on standard input and answers each with "ok" or
// "error <text>". What the pages ask of the station controller is printed as
// "call <json>" lines, and so is the end of its work on a mode change
// ({"call": "entered", ...}). End of input closes the server and ends the program.
//
// Options: --port N, --station S, --pharmacy P, --config-file F (makes the
// pharmacy name editable), --endpoint U, --reader R, --scanner-words W,
// --flow F (the fill flow, "two-scan" when not given),
// --controls, --tap, --mode-idle-ms N,
// --manual-clock (time moves only by the "advance" command), --deferred
// (listen only on the "start" command, so records can be published first).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/time.h"
#include "station/server.h"

namespace {

using nlohmann::json;

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Call(const json& j) { Say("call " + j.dump()); }

// Answers the pages' requests as the station flow does, echoing each one; a
// "fail" command makes one kind of request answer with a sentence instead.
// Like the station flow, it takes a mode change on a task of its own and
// publishes what the new mode starts with: the return to "fill" turns the
// release screen off and puts the fill card back to "ready", a moment after
// the arming or release result that led to it.
class EchoController : public station::Controller {
 public:
  EchoController(station::Server* server, bool settings_file)
      : server_(server), settings_file_(settings_file), runner_([this](std::stop_token stop) { Run(stop); }) {}

  void Fail(const std::string& call, const std::string& error) {
    std::lock_guard lock(mu_);
    failures_[call] = error;
  }

  // A station started without a settings file refuses, as the station flow
  // does; otherwise the name is taken and published.
  base::Status Configure(const station::SettingsChange& change) override {
    Call({{"call", "configure"}, {"pharmacy_name", change.pharmacy_name}});
    if (auto e = Failure("configure"); !e.empty()) return base::Fail(base::Error::Msg(e));
    if (!settings_file_) {
      return base::Fail(base::Error::Msg(
          "This station has no settings file to write to, so the name has to be set where it was started from."));
    }
    server_->SetPharmacy(change.pharmacy_name);
    return {};
  }

  void EnterMode(station::WorkMode work, const std::string& reason) override {
    const std::string mode(station::ModeName(work));
    Call({{"call", "enter_mode"}, {"mode", mode}, {"reason", reason}});
    std::lock_guard lock(mu_);
    mode_ = mode;  // the newest request wins, as in the station flow
    cv_.notify_all();
  }

  base::Status Unlink(const std::string& serial) override {
    Call({{"call", "unlink"}, {"serial", serial}});
    if (auto e = Failure("unlink"); !e.empty()) return base::Fail(base::Error::Msg(e));
    return {};
  }

  base::Status Vial(const station::Action& a) override {
    Call({{"call", "vial"}, {"act", std::string(station::ActName(a.act))}, {"serial", a.serial}, {"reason", a.reason}});
    if (auto e = Failure("vial"); !e.empty()) return base::Fail(base::Error::Msg(e));
    return {};
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::string mode;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return mode_.has_value(); })) return;
        mode = *std::exchange(mode_, std::nullopt);
      }
      if (mode != "fill") {
        Call({{"call", "entered"}, {"mode", mode}});
        continue;
      }
      station::Vial off;
      off.step = station::VialStep::Off;
      server_->PublishVial(off);
      if (server_->WorkMode() == station::WorkMode::Fill) {
        station::State ready;
        ready.state = station::FillState::Ready;
        server_->Publish(ready);
      }
      Call({{"call", "entered"}, {"mode", mode}});  // for tests that wait until it has published
    }
  }

  std::string Failure(const std::string& call) {
    std::lock_guard lock(mu_);
    auto it = failures_.find(call);
    return it == failures_.end() ? std::string() : it->second;
  }

  station::Server* server_;
  const bool settings_file_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> mode_;
  std::map<std::string, std::string> failures_;
  std::jthread runner_;  // last: it stops and is joined before the rest goes
};

struct Options {
  int port = 0;
  std::string station = "bench-1";
  std::string pharmacy;
  std::string config_file;
  std::string endpoint = "http://127.0.0.1:8080";
  std::string reader;
  std::string scanner_words = "keyboard, typed into this window";
  std::string flow = "two-scan";
  bool controls = false;
  bool tap = false;
  bool deferred = false;
  bool manual_clock = false;
  int mode_idle_ms = 0;
  int arm_window_ms = 0;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    std::string v;
    if (a == "--controls")
      o.controls = true;
    else if (a == "--tap")
      o.tap = true;
    else if (a == "--deferred")
      o.deferred = true;
    else if (a == "--manual-clock")
      o.manual_clock = true;
    else if (a == "--port" && value(v))
      o.port = std::stoi(v);
    else if (a == "--mode-idle-ms" && value(v))
      o.mode_idle_ms = std::stoi(v);
    else if (a == "--arm-window-ms" && value(v))
      o.arm_window_ms = std::stoi(v);
    else if (a == "--station" && value(o.station))
      continue;
    else if (a == "--pharmacy" && value(o.pharmacy))
      continue;
    else if (a == "--config-file" && value(o.config_file))
      continue;
    else if (a == "--endpoint" && value(o.endpoint))
      continue;
    else if (a == "--reader" && value(o.reader))
      continue;
    else if (a == "--scanner-words" && value(o.scanner_words))
      continue;
    else if (a == "--flow" && value(o.flow))
      continue;
    else {
      std::cerr << "station_fixture: bad argument " << a << "\n";
      return false;
    }
  }
  return true;
}

std::string Str(const json& j, const char* key) { return j.contains(key) ? j[key].get<std::string>() : std::string(); }
bool Flag(const json& j, const char* key) { return j.contains(key) && j[key].get<bool>(); }
std::int64_t Int(const json& j, const char* key) { return j.contains(key) ? j[key].get<std::int64_t>() : 0; }

// A worded key: a missing key is the record's default (the value that is
// written as nothing, or the first one), any other word than the record's own
// is refused.
template <typename T>
T Word(const json& j, const char* key, std::optional<T> (*parse)(std::string_view)) {
  if (!j.contains(key)) return T{};
  std::string w = j[key].get<std::string>();
  auto v = parse(w);
  if (!v) throw std::runtime_error(fmt::format("{} {} is not one the station sends", key, base::Quote(w)));
  return *v;
}

station::State StateFrom(const json& j) {
  station::State s;
  s.state = Word(j, "state", station::ParseFillState);
  s.step = Word(j, "step", station::ParseFillStep);
  s.rx = Str(j, "rx");
  s.ndc = Str(j, "ndc");
  s.sig = Str(j, "sig");
  s.serial = Str(j, "serial");
  if (j.contains("uids")) s.uids = j["uids"].get<std::vector<std::string>>();
  s.message = Str(j, "message");
  s.deadline = Str(j, "deadline");
  s.replaced = Flag(j, "replaced");
  s.ts = Str(j, "ts");
  return s;
}

station::Vial VialFrom(const json& j) {
  station::Vial v;
  v.step = Word(j, "step", station::ParseVialStep);
  v.serial = Str(j, "serial");
  v.rx = Str(j, "rx");
  v.ndc = Str(j, "ndc");
  v.sig = Str(j, "sig");
  v.filled = Str(j, "filled");
  v.reason = Str(j, "reason");
  v.title = Str(j, "title");
  v.message = Str(j, "message");
  v.tone = Word(j, "tone", station::ParseTone);
  v.sticky = Flag(j, "sticky");
  v.ts = Str(j, "ts");
  return v;
}

station::Batch BatchFrom(const json& j) {
  station::Batch b;
  b.running = Flag(j, "running");
  b.done = Flag(j, "done");
  b.reason = Str(j, "reason");
  b.reason_label = Str(j, "reason_label");
  b.voided = Int(j, "voided");
  b.queued = Int(j, "queued");
  b.failed = Int(j, "failed");
  if (j.contains("rows")) {
    for (const auto& r : j["rows"]) {
      b.rows.push_back({Str(r, "serial"), Word(r, "status", station::ParseBatchStatus), Str(r, "rx"), Str(r, "message"),
                        Str(r, "ts")});
    }
  }
  b.message = Str(j, "message");
  b.ts = Str(j, "ts");
  return b;
}

// Publishes logs and states interleaved at an even pace over the given time,
// the way a busy station would, for the page's burst benchmark.
void Burst(station::Server& server, std::int64_t logs, std::int64_t states, std::int64_t ms) {
  static const station::FillState kStates[] = {station::FillState::Fill,   station::FillState::Writing,
                                               station::FillState::Bound,  station::FillState::Ready,
                                               station::FillState::Queued, station::FillState::NoChip};
  const std::int64_t total = logs + states;
  const auto start = std::chrono::steady_clock::now();
  std::int64_t sent_logs = 0;
  std::int64_t sent_states = 0;
  for (std::int64_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(ms * 1000 * i / std::max<std::int64_t>(total, 1)));
    bool log = sent_states >= states || (sent_logs < logs && sent_logs * states <= sent_states * logs);
    if (log) {
      server.Log(fmt::format("{} [burst] line {} of the burst", base::FormatLogStamp(base::Now()), sent_logs++));
    } else {
      station::State s;
      s.state = kStates[sent_states % std::size(kStates)];
      s.serial = fmt::format("B{:07d}", sent_states);
      s.rx = fmt::format("{}", 100000 + sent_states);
      s.step = s.state == station::FillState::Writing ? station::FillStep::Write : station::FillStep::None;
      ++sent_states;
      server.Publish(std::move(s));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return 2;

  // A clock that moves only when told to, for the idle return of work modes.
  const auto frozen = base::Now().instant;
  std::atomic<std::int64_t> advanced_ns{0};

  station::ServerOptions opts;
  opts.addr = fmt::format("127.0.0.1:{}", o.port);
  opts.version = "0.10.1";
  opts.station = o.station;
  opts.pharmacy = o.pharmacy;
  auto flow = station::ParseRunFlow(o.flow);
  if (!flow) {
    std::cerr << "station_fixture: no flow is named " << o.flow << "\n";
    return 2;
  }
  opts.flow = *flow;
  opts.mode_idle = std::chrono::milliseconds(o.mode_idle_ms);
  opts.arm_window = std::chrono::milliseconds(o.arm_window_ms);
  opts.reasons = {{"returned_to_stock", "Returned to stock"}, {"dose_change", "Dose changed"}};
  opts.settings.endpoint = o.endpoint;
  opts.settings.scanner = o.scanner_words;
  opts.settings.reader = o.reader;
  opts.settings.config_file = o.config_file;
  opts.settings.editable = !o.config_file.empty();
  opts.settings.controls = o.controls;
  opts.settings.tap = o.tap;
  if (o.manual_clock) {
    opts.clock = [&frozen, &advanced_ns] {
      return base::InLocal(frozen + std::chrono::nanoseconds(advanced_ns.load()));
    };
    opts.ticks = [&advanced_ns] { return station::TickPoint(std::chrono::nanoseconds(advanced_ns.load())); };
  }

  auto made = station::New(opts);
  if (!made) {
    std::cerr << "station_fixture: " << made.error().message() << "\n";
    return 1;
  }
  station::Server server = *made;
  auto controller = std::make_unique<EchoController>(&server, !o.config_file.empty());
  std::optional<station::ControllerGuard> guard;
  guard.emplace(server, *controller);
  server.SetPendingCanceller([] {
    Call({{"call", "cancel_pending"}});
    return true;
  });

  bool started = false;
  auto start = [&]() -> bool {
    if (auto st = server.Start(); !st) {
      std::cerr << "station_fixture: " << st.error().message() << "\n";
      return false;
    }
    started = true;
    Say("listening " + server.URL());
    return true;
  };
  if (!o.deferred && !start()) return 1;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string error;
    try {
      json j = json::parse(line);
      std::string op = Str(j, "op");
      if (op == "start") {
        if (started || !start()) error = "cannot start";
      } else if (op == "state") {
        server.Publish(StateFrom(j));
      } else if (op == "vial") {
        server.PublishVial(VialFrom(j));
      } else if (op == "batch") {
        server.PublishBatch(BatchFrom(j));
      } else if (op == "log") {
        server.Log(Str(j, "line"));
      } else if (op == "cloud") {
        server.SetCloud(Flag(j, "on"));
      } else if (op == "linked") {
        server.Linked(Int(j, "queued"));
      } else if (op == "queued") {
        server.SetQueued(Int(j, "n"));
      } else if (op == "scanner") {
        server.SetScanner(Word(j, "state", station::ParseScannerState), Str(j, "port"), Str(j, "message"));
      } else if (op == "controls") {
        server.SetControls(Flag(j, "on"));
      } else if (op == "tap") {
        server.SetTap(Flag(j, "on"));
      } else if (op == "pharmacy") {
        server.SetPharmacy(Str(j, "name"));
      } else if (op == "mode") {
        auto mode = station::ParseMode(Str(j, "mode"));
        if (!mode) {
          error = mode.error().message();
        } else if (auto st = server.RequestMode(*mode, Str(j, "reason")); !st) {
          error = st.error().message();
        }
      } else if (op == "arm") {
        if (auto st = server.Arm(); !st) error = st.error().message();
      } else if (op == "tapped") {
        if (!server.ArmedTap()) error = "not armed";
      } else if (op == "arm_reading") {
        server.ArmReading(Str(j, "serial"));
      } else if (op == "finish_arm") {
        server.FinishArm(Str(j, "serial"), Str(j, "title"), Str(j, "message"), Word(j, "tone", station::ParseTone));
      } else if (op == "disarm") {
        server.Disarm(Str(j, "message"));
      } else if (op == "finish_unlink") {
        server.FinishUnlink(Str(j, "serial"), Flag(j, "ok"), Str(j, "note"));
      } else if (op == "fail") {
        controller->Fail(Str(j, "call"), Str(j, "error"));
      } else if (op == "advance") {
        advanced_ns +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(Int(j, "ms"))).count();
      } else if (op == "pages") {
        Call({{"call", "pages"}, {"n", server.Pages()}});
      } else if (op == "burst") {
        Burst(server, Int(j, "logs"), Int(j, "states"), Int(j, "ms"));
      } else {
        error = "unknown op " + op;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    Say(error.empty() ? "ok" : "error " + error);
  }

  if (auto st = server.Close(); !st) {
    std::cerr << "station_fixture: close: " << st.error().message() << "\n";
  }
  // The controller's task publishes through server: it ends first.
  guard.reset();
  controller.reset();
  return 0;
}
