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
#include "messages.h"
#include "program.h"
#include "shutdown.h"
#include "source.h"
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
  if (simNote) base::Logf("scanner", "{}", *simNote);

  // What is acquired below is released in reverse order when run returns.
  base::DeferStack deferred;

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

  if (o.nfcSim) base::Logf("start", "--nfc-sim has no effect without --write-blank, --release or --batch-void");

  // Step 17: the two-scan flow until the scan source ends.
  runTwoScan(o, *source, *client);
  base::Logf("stop", "scanner closed; final queue drain");

  // Step 18: one final drain; what it cannot send stays for the next run.
  client->Drain();
  return 0;
}

}  // namespace agent
