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

base::Expected<std::shared_ptr<nfc::Tag>> openRunTag(const base::Context& ctx, const Options& o,
                                                     const std::optional<FileConfig>& file,
                                                     const std::string& simSerial) {
  auto tag = openTag(ctx, o.nfcSim, o.nfcReader, file ? file->tag_url_prefix : "", simSerial);
  if (!tag) return base::Fail(startFailure(fmt::format("nfc: {}", tag.error()), readerMessage(tag.error())));
  return std::shared_ptr<nfc::Tag>(std::move(*tag));
}

}  // namespace

base::Expected<std::unique_ptr<scanner::Source>> openRunSource(const Options& o, bool releaseMode,
                                                               const std::string& configPath) {
  std::string settingsPath = configPath.empty() ? "pellion-agent.json" : configPath;
  auto scannerFailure = [&](const base::Error& err) {
    // No scanner was ever set up (a first start before enrollment, or a
    // settings file without port and sim): nothing to plug in.
    return base::Fail(startFailure(fmt::format("scanner: {}", err),
                                   err.Is(ErrNoInput) ? noInputMessage(settingsPath) : scannerMessage(err)));
  };
  if (!releaseMode) {
    auto opened = openSource(o.sim, o.port, o.baud);
    if (!opened) return scannerFailure(opened.error());
    return std::move(*opened);
  }
  if (!o.port.empty()) {
    auto opened = scanner::OpenSerialPort(o.port);
    if (!opened) return scannerFailure(opened.error());
    return std::unique_ptr<scanner::Source>(std::move(*opened));
  }
  if (!o.sim) {
    return base::Fail(startFailure("no input: pass --sim (keyboard only) or --port <dev> (see --list-ports)",
                                   noInputMessage(settingsPath)));
  }
  return nullptr;
}

base::Status runConsoleModes(const base::Context& ctx, const Options& o, const std::optional<FileConfig>& file,
                             binding::Client& client, scanner::Source* source) {
  auto tag = openRunTag(ctx, o, file, o.nfcSimSerial);
  if (!tag) return base::Fail(tag.error());
  heldTag held{std::move(*tag)};
  operatorInput input(scanner::OpenStdin(), source);
  releaseConfig cfg{input, client, *held.tag, o.station, o.chipTimeout, o.batchVoid, o.reasonCode, nullptr};
  runReleaseMode(ctx, cfg);
  base::Logf("stop", "final queue drain");
  return {};
}

base::Status runBlankModes(const base::Context& ctx, const Options& o, const std::optional<FileConfig>& file,
                           const std::shared_ptr<binding::Client>& client, scanner::Source& source) {
  auto made = serials::New(o.endpoint, o.apiKey, o.claimPath, std::string(base::kAgentVersion), o.station,
                           file ? file->serial_block : std::vector<std::string>{}, o.ledgerFile);
  if (!made) {
    return base::Fail(startFailure(fmt::format("serials: {}", made.error()),
                                   startupMessage("the serial list could not be opened", made.error())));
  }
  std::unique_ptr<serials::Provider> provider = std::move(*made);
  auto tag = openRunTag(ctx, o, file, "");
  if (!tag) return base::Fail(tag.error());
  heldTag held{std::move(*tag)};
  runningFlow running{newStationFlow(stationUI(), client, held.tag, o.station)};
  running.flow->useSettingsFile(configPath);
  stationUI().SetController(running.flow);
  running.flow->Start(ctx);
  uiControls(o.ui, true);
  blankConfig cfg{*client, *provider, *held.tag, o.station, o.chipTimeout, o.nfcSim, running.flow.get()};
  runBlankMode(ctx, source, cfg);
  base::Logf("stop", "scanner closed; final queue drain");
  return {};
}

}  // namespace agent
