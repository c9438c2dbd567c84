#include "run/run.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/tasks.h"
#include "base/version.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "config/messages.h"
#include "config/program.h"
#include "desktop/traywire.h"
#include "enroll/autostart.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "nfc/pcsc.h"
#include "platform/desktop.h"
#include "platform/shutdown.h"
#include "run/modes.h"
#include "run/source.h"
#include "run/twoscan.h"

namespace agent {
namespace {

// "batch-void", "release", "blank" or "two-scan".
std::string flowName(const Options& o) {
  if (o.batchVoid) return "batch-void";
  if (o.release) return "release";
  if (o.writeBlank) return "blank";
  return "two-scan";
}

// The work mode the heartbeat reports while no station screen runs.
std::string startupMode(const Options& o) {
  if (o.batchVoid) return "batch_void";
  if (o.release) return "release";
  return "fill";
}

// The station screen for the length of a run, when it is asked for; every
// log line also goes to its live log meanwhile. A screen that cannot start
// stops the start.
class StationScreen {
 public:
  StationScreen() = default;
  // Starts the screen when the options ask for it.
  base::Status Start(const RunInput& in, const std::string& flow) {
    if (!in.opts.ui) return {};
    const Options& o = in.opts;
    StationUIOptions ui;
    ui.port = o.uiPort;
    ui.version = std::string(base::kAgentVersion);
    ui.station = o.station;
    ui.pharmacy = in.file ? in.file->pharmacy_name : "";
    ui.flow = flow;
    ui.modeIdle = o.modeIdle;
    ui.armBy = o.writeBlank ? "tap" : "scan";
    ui.settings = stationSettings(in.configPath, o.endpoint, o.port, o.baud, o.sim, o.nfcReader);
    if (auto st = startStationUI(std::move(ui)); !st) {
      return base::Fail(startFailure(fmt::format("ui: {}", st.error()), portBusyMessage(st.error())));
    }
    on_ = true;
    base::SetLogSink([](const std::string& line) { stationUI().Log(line); });
    if (!o.quiet) {
      std::string url = "http://" + stationUI().Addr() + "/";
      base::Logf("ui", "opening the station screen: {}", url);
      openStationWindow(url);
    }
    return {};
  }
  ~StationScreen() {
    if (!on_) return;
    base::SetLogSink(nullptr);
    stopStationUI();
  }
  StationScreen(const StationScreen&) = delete;
  StationScreen& operator=(const StationScreen&) = delete;

 private:
  bool on_ = false;
};

// Keeps the PC awake from the start of a run to its very end.
class KeepAwake {
 public:
  KeepAwake() : stop_(startKeepAwake()) {}
  ~KeepAwake() { stop_(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  std::function<void()> stop_;
};

// The binding client with its replay task running; the task stops when this
// goes, even while the station flow still shares the client.
class CloudClient {
 public:
  static base::Expected<std::shared_ptr<binding::Client>> Make(const Options& o) {
    auto made = binding::NewClient(o.endpoint, o.apiKey, std::string(base::kAgentVersion), o.queueFile);
    if (!made) {
      return base::Fail(startFailure(fmt::format("binding client: {}", made.error()),
                                     startupMessage("the connection to the cloud could not be set up", made.error())));
    }
    return std::shared_ptr<binding::Client>(std::move(*made));
  }
  explicit CloudClient(std::shared_ptr<binding::Client> client) : client_(std::move(client)) {
    // What a replay pass leaves waiting is the station screen's "waiting to
    // send" count.
    client_->OnReplayed([](int pending) { stationUI().SetQueued(pending); });
    client_->Start();
  }
  ~CloudClient() { client_->Stop(); }
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  binding::Client& operator*() const { return *client_; }
  binding::Client* operator->() const { return client_.get(); }
  const std::shared_ptr<binding::Client>& shared() const { return client_; }

 private:
  std::shared_ptr<binding::Client> client_;
};

// The station flow as the station screen's controller, running on the run's
// context. The screen lets go of it first, so the flow's tasks end outside
// the server (an unlink that finishes meanwhile still reaches the screen).
class StationFlowSlot {
 public:
  StationFlowSlot(const CloudClient& client, const std::string& station, const base::Context& ctx)
      : flow_(newStationFlow(stationUI(), client.shared(), nullptr, station)) {
    flow_->useSettingsFile(configPath);
    stationUI().SetController(flow_);
    flow_->Start(ctx);
  }
  ~StationFlowSlot() { stationUI().SetController(nullptr); }
  StationFlowSlot(const StationFlowSlot&) = delete;
  StationFlowSlot& operator=(const StationFlowSlot&) = delete;

  stationFlow& operator*() const { return *flow_; }

 private:
  std::shared_ptr<stationFlow> flow_;
};

}  // namespace

base::Expected<int> run(RunInput in) {
  Options& o = in.opts;
  if (!o.reason.empty()) {
    auto r = binding::ParseReason(o.reason);
    if (!r) {
      return base::Fail(startFailure(
          fmt::format("reason: {} (see --list-reasons)", r.error()),
          startupMessage(fmt::format("{} is not one of the reasons it knows", base::Quote(o.reason)), r.error())));
    }
    o.reasonCode = std::move(*r);
  }
  if (o.endpointProd) o.endpoint = std::string(kProductionEndpoint);

  base::Logf("start", "Corvane Station v{} (pellion-agent)", base::kAgentVersion);
  if (!in.configPath.empty()) {
    base::Logf("start", "config loaded: {}", in.configPath);
  } else {
    base::Logf("start", "no config file — defaults+flags");
  }
  base::Logf("start", "api_key: {}", o.apiKey.empty() ? "unset" : "set");

  bool releaseMode = o.release || o.batchVoid;
  if (releaseMode) {
    if (in.writeBlankNamed && o.writeBlank) {
      return base::Fail(
          startFailure("choose one mode: --write-blank, --release or --batch-void", std::string(kTwoJobsMessage)));
    }
    o.writeBlank = false;
  }

  // An older release's logon task goes, on a task of its own that only logs.
  base::TaskGroup legacyAutostart;
  legacyAutostart.Go([](const base::Context&) { dropLegacyAutostart(); });
  // Released last of all, after the station screen has stopped.
  KeepAwake awake;

  std::string flow = flowName(o);
  base::Logf("start", "flow: {}", flow);
  std::optional<std::string> simNote;
  if (o.sim && !o.port.empty()) {
    o.sim = false;
    simNote = fmt::format(
        "--sim ignored: this station's config names port {}, so that is where scans are read from. Take --sim off the "
        "shortcut when you get a chance.",
        o.port);
  }

  // What the run holds, in the order it is acquired; each is released in
  // reverse order when run returns. Every publisher works without the
  // station screen, so it comes first and goes last.
  StationScreen screen;
  if (auto st = screen.Start(in, flow); !st) return base::Fail(st.error());
  if (simNote) base::Logf("scanner", "{}", *simNote);

  // None in release mode with sim: the console reads standard input itself.
  auto opened = openRunSource(o, releaseMode, in.configPath);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<scanner::Source> source = std::move(*opened);

  auto made = CloudClient::Make(o);
  if (!made) return base::Fail(made.error());
  CloudClient client(std::move(*made));
  base::Logf("start", "station={} endpoint={} api_key={} sim={} queue={} expiry={}", o.station, client->Endpoint(),
             o.apiKey.empty() ? "unset" : "set", o.sim, client->QueueFile(), base::FormatDuration(o.expiry));

  // The watcher's context is the stop signal for every task that follows;
  // an interrupt or terminate request, or Quit in the tray, cancels it and
  // closes the scan source, which ends the flow.
  ShutdownWatcher shutdown(
      [&source] {
        if (source) source->Close();
      },
      quitRequest());
  const base::Context& ctx = shutdown.RunContext();

  // The reader flags the heartbeat reports. With the station screen on, its
  // settings record has looked for a reader already.
  noteReaderExpected(o.writeBlank || releaseMode);
  if (!o.writeBlank && !releaseMode && !o.ui) {
    auto readers = nfc::ListReaders();
    noteReaderPresent(readers && !readers->empty());
  }

  // The heartbeat beats until the context ends or the sender goes.
  std::shared_ptr<heartbeat::Sender> beats = startHeartbeat(ctx, o.endpoint, o.apiKey, o.station, startupMode(o));

  if (o.nfcSim && !o.writeBlank && !releaseMode)
    base::Logf("start", "--nfc-sim has no effect without --write-blank, --release or --batch-void");

  // Hand the station to one flow.
  if (releaseMode) {
    if (auto st = runConsoleModes(ctx, o, in.file, *client, source.get()); !st) return base::Fail(st.error());
  } else if (o.writeBlank) {
    if (auto st = runBlankModes(ctx, o, in.file, client.shared(), *source); !st) return base::Fail(st.error());
  } else {
    // The station flow, without a reader, behind the station screen; the
    // two-scan flow takes the scans until the scan source ends.
    StationFlowSlot controller(client, o.station, ctx);
    uiControls(o.ui, false);
    runTwoScan(o, *source, *client, *controller);
    base::Logf("stop", "scanner closed; final queue drain");
  }

  // One final drain; what it cannot send stays for the next run. The run's
  // context has ended by now: the drain outlives it on purpose, bounded by
  // the HTTP client's limit on each request.
  client->Drain(base::Context::Background());
  return 0;
}

}  // namespace agent
