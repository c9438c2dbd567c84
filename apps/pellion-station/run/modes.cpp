/*
 * Opens the scan source, chip session and serial list for a run, and hands them to the console
 * release loop or the blank-chip loop. Each opener turns a failure into a start failure that pairs
 * a technical text with a message for the operator. On success, ownership goes to the caller,
 * which must keep every part alive until the run function using it returns.
 */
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

base::Expected<std::shared_ptr<nfc::Tag>> openRunTag(const base::Context& ctx, const Options& o,
                                                     const std::optional<FileConfig>& file,
                                                     const std::string& simSerial) {
  // Without a settings file the tag URL prefix is passed as empty.
  auto tag = openTag(ctx, o.nfc_sim, o.nfc_reader, file ? file->tag_url_prefix : "", simSerial);
  if (!tag) return base::Fail(startFailure(fmt::format("nfc: {}", tag.error()), readerMessage(tag.error())));
  // Shared, since in blank-chip mode the station flow holds the session along with the run.
  return std::shared_ptr<nfc::Tag>(std::move(*tag));
}

base::Expected<std::unique_ptr<scanner::Source>> openRunSource(Screen& screen, const Options& o, bool releaseMode,
                                                               const std::string& configPath) {
  // Used only in the operator's message, so that it names a file even when none was loaded.
  std::string settingsPath = configPath.empty() ? "pellion-agent.json" : configPath;
  auto scannerFailure = [&](const base::Error& err) {
    // No scanner was ever set up (a first start before enrollment, or a
    // settings file without port and sim): nothing to plug in.
    return base::Fail(startFailure(fmt::format("scanner: {}", err),
                                   err.Is(ErrNoInput) ? noInputMessage(settingsPath) : scannerMessage(err)));
  };
  if (!releaseMode) {
    auto opened = openSource(screen, o.sim, o.port, o.baud);
    if (!opened) return scannerFailure(opened.error());
    return std::move(*opened);
  }
  // The port is tested before sim, so a named port wins when both are set.
  if (!o.port.empty()) {
    auto opened = scanner::OpenSerialPort(o.port);
    if (!opened) return scannerFailure(opened.error());
    return std::unique_ptr<scanner::Source>(std::move(*opened));
  }
  if (!o.sim) {
    return base::Fail(startFailure("no input: pass --sim (keyboard only) or --port <dev> (see --list-ports)",
                                   noInputMessage(settingsPath)));
  }
  // Null here is a success: release mode with sim and no port. Callers must check the pointer
  // before closing or reading the source.
  return nullptr;
}

void runConsoleModes(const base::Context& ctx, Screen& screen, ReaderFlags& reader, const Options& o,
                     binding::Client& client, scanner::Source* source, nfc::Tag& tag) {
  // Declared before cfg, which uses it, so it is destroyed after cfg.
  operatorInput input(scanner::OpenStdin(), source);
  releaseConfig cfg{screen, reader, input, client, tag, o.station, o.chipTimeout, o.batch_void, o.reason_code, nullptr};
  runReleaseMode(ctx, cfg);
}

base::Expected<std::unique_ptr<serials::Provider>> openSerials(const Options& o,
                                                               const std::optional<FileConfig>& file) {
  // With no settings file the serial block is an empty list.
  auto made = serials::New(o.endpoint, o.apiKey, o.claimPath, std::string(base::kAgentVersion), o.station,
                           file ? file->serial_block : std::vector<std::string>{}, o.ledgerFile);
  if (!made) {
    return base::Fail(startFailure(fmt::format("serials: {}", made.error()),
                                   startupMessage("the serial list could not be opened", made.error())));
  }
  return std::unique_ptr<serials::Provider>(std::move(*made));
}

void runBlankModes(const base::Context& ctx, Screen& screen, ReaderFlags& reader, const Options& o,
                   binding::Client& client, serials::Provider& serials, nfc::Tag& tag, stationFlow& flow,
                   scanner::Source& source) {
  // The flow goes in as a plain pointer, so the caller may end it only after runBlankMode returns.
  BlankConfig cfg{screen, reader, client, serials, tag, o.station, o.chipTimeout, o.nfc_sim, &flow};
  runBlankMode(ctx, source, cfg);
}

}  // namespace agent
