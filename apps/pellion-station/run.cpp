#include "run.h"

#include <fmt/format.h>

#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/version.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "health.h"
#include "messages.h"
#include "nfc/pcsc.h"
#include "program.h"
#include "screen.h"
#include "shutdown.h"
#include "source.h"
#include "stationflow.h"
#include "twoscan.h"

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

}  // namespace

int run(RunInput in) {
  Options& o = in.opts;
  if (!o.reason.empty()) {
    if (auto r = binding::ParseReason(o.reason); !r) {
      fatalStartup(
          fmt::format("reason: {} (see --list-reasons)", r.error()),
          startupMessage(fmt::format("{} is not one of the reasons it knows", base::Quote(o.reason)), r.error()));
    }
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
      fatalStartup("choose one mode: --write-blank, --release or --batch-void", std::string(kTwoJobsMessage));
    }
    o.writeBlank = false;
  }

  std::string flow = flowName(o);
  base::Logf("start", "flow: {}", flow);
  if (flow != "two-scan") {
    // Blank-chip mode and the release modes need the chip reader's flows,
    // which this program does not carry yet: stop before anything is opened.
    fatalStartup(fmt::format("flow: {} is not available in this build", flow),
                 startupMessage(fmt::format("the {} flow is not part of this build", flow),
                                base::Error::Msg("Nothing was opened and nothing was changed")));
  }

  std::optional<std::string> simNote;
  if (o.sim && !o.port.empty()) {
    o.sim = false;
    simNote = fmt::format(
        "--sim ignored: this station's config names port {}, so that is where scans are read from. Take --sim off the "
        "shortcut when you get a chance.",
        o.port);
  }
  // What is acquired below is released in reverse order when run returns.
  base::DeferStack deferred;

  // Step 8: the station screen. Every publisher works without it.
  if (o.ui) {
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
      fatalStartup(fmt::format("ui: {}", st.error()), portBusyMessage(st.error()));
    }
    deferred.Push([] { stopStationUI(); });
    // Every log line also goes to the screen's live log while it runs.
    base::SetLogSink([](const std::string& line) { stationUI().Log(line); });
  }

  // Step 9.
  if (simNote) base::Logf("scanner", "{}", *simNote);

  // Step 10: the scan source.
  auto opened = openSource(o.sim, o.port, o.baud);
  if (!opened) fatalStartup(fmt::format("scanner: {}", opened.error()), scannerMessage(opened.error()));
  std::shared_ptr<scanner::Source> source = std::move(*opened);
  deferred.Push([source] { source->Close(); });

  // Step 11: the binding client and its replay task.
  auto made = binding::NewClient(o.endpoint, o.apiKey, std::string(base::kAgentVersion), o.queueFile);
  if (!made) {
    fatalStartup(fmt::format("binding client: {}", made.error()),
                 startupMessage("the connection to the cloud could not be set up", made.error()));
  }
  std::shared_ptr<binding::Client> client = std::move(*made);
  client->Start();
  deferred.Push([client] { client->Stop(); });

  base::Logf("start", "station={} endpoint={} api_key={} sim={} queue={} expiry={}", o.station, client->Endpoint(),
             o.apiKey.empty() ? "unset" : "set", o.sim, client->QueueFile(), base::FormatDuration(o.expiry));

  // Step 13: the shutdown watcher. One context is the stop signal for every
  // task that follows; an interrupt or terminate request cancels it and
  // closes the scan source, which ends the flow.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto requests = std::make_shared<base::Channel<int>>(1);
  auto notifier = std::make_shared<SignalNotifier>(*requests);
  auto watcher = std::make_shared<std::jthread>([ctx, requests, source] {
    if (!requests->Receive(ctx)) return;
    base::Logf("stop", "signal received, shutting down");
    ctx.Cancel();
    source->Close();
  });
  deferred.Push([ctx, watcher, notifier]() mutable {
    ctx.Cancel();  // ends the watcher's wait and every task on this context
    watcher.reset();
    notifier.reset();
  });

  // Step 14: the reader flags the heartbeat reports. With the station screen
  // on, its settings record has looked for a reader already.
  noteReaderExpected(o.writeBlank || releaseMode);
  if (!o.writeBlank && !releaseMode && !o.ui) {
    auto readers = nfc::ListReaders();
    noteReaderPresent(readers && !readers->empty());
  }

  // Step 15: the heartbeat, until the context ends.
  std::shared_ptr<heartbeat::Sender> beats = startHeartbeat(ctx, o.endpoint, o.apiKey, o.station, startupMode(o));
  deferred.Push([beats]() mutable { beats.reset(); });

  if (o.nfcSim) base::Logf("start", "--nfc-sim has no effect without --write-blank, --release or --batch-void");

  // Step 17: the station flow, without a reader, behind the station screen;
  // then the two-scan flow until the scan source ends.
  std::shared_ptr<stationFlow> controller = newStationFlow(stationUI(), client, nullptr, o.station);
  stationUI().SetController(controller);
  controller->Start(ctx);
  deferred.Push([controller]() mutable { controller.reset(); });
  uiControls(o.ui, false);
  runTwoScan(o, *source, *client, *controller);
  base::Logf("stop", "scanner closed; final queue drain");

  // Step 18: one final drain; what it cannot send stays for the next run.
  client->Drain();
  return 0;
}

}  // namespace agent
