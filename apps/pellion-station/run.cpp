#include "run.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/version.h"
#include "binding/reason.h"
#include "messages.h"
#include "program.h"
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

  auto source = openSource(o.sim, o.port, o.baud);
  if (!source) fatalStartup(fmt::format("scanner: {}", source.error()), scannerMessage(source.error()));

  if (o.nfcSim) base::Logf("start", "--nfc-sim has no effect without --write-blank, --release or --batch-void");

  runTwoScan(o, **source);
  (*source)->Close();
  return 0;
}

}  // namespace agent
