#include "run/modes.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/version.h"
#include "config/messages.h"
#include "config/program.h"
#include "console/blank.h"
#include "console/console_release.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "run/source.h"
#include "scanner/port_source.h"
#include "scanner/stdin_source.h"
#include "serials/provider.h"

namespace agent {
namespace {

// The chip session, closed when the mode ends.
struct heldTag {
  std::shared_ptr<nfc::Tag> tag;
  explicit heldTag(std::shared_ptr<nfc::Tag> t) : tag(std::move(t)) {}
  heldTag(const heldTag&) = delete;
  heldTag& operator=(const heldTag&) = delete;
  ~heldTag() {
    if (tag) (void)tag->Close();
  }
};

// The station flow behind the station screen, ended (its tasks joined) when
// the mode ends, before the chip session it uses is closed.
struct runningFlow {
  std::shared_ptr<stationFlow> flow;
  explicit runningFlow(std::shared_ptr<stationFlow> f) : flow(std::move(f)) {}
  runningFlow(const runningFlow&) = delete;
  runningFlow& operator=(const runningFlow&) = delete;
  ~runningFlow() {
    stationUI().SetController(nullptr);
    flow.reset();
  }
};

std::shared_ptr<nfc::Tag> openTagOrStop(const Options& o, const std::optional<FileConfig>& file,
                                        const std::string& simSerial) {
  auto tag = openTag(o.nfcSim, o.nfcReader, file ? file->tag_url_prefix : "", simSerial);
  if (!tag) fatalStartup(fmt::format("nfc: {}", tag.error()), readerMessage(tag.error()));
  return std::move(*tag);
}

}  // namespace

std::unique_ptr<scanner::Source> openRunSource(const Options& o, bool releaseMode, const std::string& configPath) {
  std::string settingsPath = configPath.empty() ? "pellion-agent.json" : configPath;
  if (!releaseMode) {
    auto opened = openSource(o.sim, o.port, o.baud);
    if (!opened) {
      // No scanner was ever set up (a first start before enrollment, or a
      // settings file without port and sim): nothing to plug in.
      fatalStartup(fmt::format("scanner: {}", opened.error()),
                   opened.error().Is(ErrNoInput) ? noInputMessage(settingsPath) : scannerMessage(opened.error()));
    }
    return std::move(*opened);
  }
  if (!o.port.empty()) {
    auto opened = scanner::OpenSerialPort(o.port);
    if (!opened) fatalStartup(fmt::format("scanner: {}", opened.error()), scannerMessage(opened.error()));
    return std::move(*opened);
  }
  if (!o.sim) {
    fatalStartup("no input: pass --sim (keyboard only) or --port <dev> (see --list-ports)",
                 noInputMessage(settingsPath));
  }
  return nullptr;
}

void runConsoleModes(const base::Context& ctx, const Options& o, const std::optional<FileConfig>& file,
                     binding::Client& client, scanner::Source* source) {
  heldTag held{openTagOrStop(o, file, o.nfcSimSerial)};
  operatorInput input(scanner::OpenStdin(), source);
  releaseConfig cfg{input, client, *held.tag, o.station, o.chipTimeout, o.batchVoid, o.reason, nullptr};
  runReleaseMode(ctx, cfg);
  base::Logf("stop", "final queue drain");
}

void runBlankModes(const base::Context& ctx, const Options& o, const std::optional<FileConfig>& file,
                   const std::shared_ptr<binding::Client>& client, scanner::Source& source) {
  auto made = serials::New(o.endpoint, o.apiKey, o.claimPath, std::string(base::kAgentVersion), o.station,
                           file ? file->serial_block : std::vector<std::string>{}, o.ledgerFile);
  if (!made) {
    fatalStartup(fmt::format("serials: {}", made.error()),
                 startupMessage("the serial list could not be opened", made.error()));
  }
  std::unique_ptr<serials::Provider> provider = std::move(*made);
  heldTag held{openTagOrStop(o, file, "")};
  runningFlow running{newStationFlow(stationUI(), client, held.tag, o.station)};
  running.flow->useSettingsFile(configPath);
  stationUI().SetController(running.flow);
  running.flow->Start(ctx);
  uiControls(o.ui, true);
  blankConfig cfg{*client, *provider, *held.tag, o.station, o.chipTimeout, o.nfcSim, running.flow.get()};
  runBlankMode(ctx, source, cfg);
  base::Logf("stop", "scanner closed; final queue drain");
}

}  // namespace agent
