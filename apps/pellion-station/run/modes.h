// The run's hand-over to the chip reader's modes: console release or batch
// void, and blank-chip mode, with the opening of what they need (the run
// holds it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "binding/client.h"
#include "config/flags.h"
#include "config/settings.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "nfc/tag.h"
#include "scanner/source.h"
#include "serials/provider.h"

namespace agent {

// The run's scan source. In release mode the scanner port is opened at once
// (none with sim: the console reads standard input itself); otherwise the
// port is waited for, or standard input is read with sim. A source that
// cannot be had is a start failure.
base::Expected<std::unique_ptr<scanner::Source>> openRunSource(Screen& screen, const Options& o, bool releaseMode,
                                                               const std::string& configPath);

// The chip session of the modes that use the reader; a start failure when
// the reader cannot be opened. ctx ends the simulated chip's pre-encoding.
base::Expected<std::shared_ptr<nfc::Tag>> openRunTag(const base::Context& ctx, const Options& o,
                                                     const std::optional<FileConfig>& file,
                                                     const std::string& simSerial);
// Blank-chip mode's serial list; a start failure when it cannot be opened.
base::Expected<std::unique_ptr<serials::Provider>> openSerials(const Options& o, const std::optional<FileConfig>& file);

// Console release or batch void over standard input and the scan source
// (which may be null), until the session ends.
void runConsoleModes(const base::Context& ctx, Screen& screen, ReaderFlags& reader, const Options& o,
                     binding::Client& client, scanner::Source* source, nfc::Tag& tag);

// Blank-chip mode beside the station flow, until the scan source ends.
void runBlankModes(const base::Context& ctx, Screen& screen, ReaderFlags& reader, const Options& o,
                   binding::Client& client, serials::Provider& serials, nfc::Tag& tag, stationFlow& flow,
                   scanner::Source& source);

}  // namespace agent
