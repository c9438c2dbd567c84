// The run's hand-over to the chip reader's modes: console release or batch
// void, and blank-chip mode. Each opens what its mode needs, runs it, and
// releases what it opened when the mode ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "binding/client.h"
#include "config/flags.h"
#include "config/settings.h"
#include "scanner/source.h"

namespace agent {

// The run's scan source. In release mode the scanner port is opened at once
// (none with sim: the console reads standard input itself); otherwise the
// port is waited for, or standard input is read with sim. A source that
// cannot be had is a start failure.
base::Expected<std::unique_ptr<scanner::Source>> openRunSource(const Options& o, bool releaseMode,
                                                               const std::string& configPath);

// Console release or batch void over standard input and the scan source
// (which may be null), until the session ends; a start failure when the
// reader cannot be opened.
base::Status runConsoleModes(const base::Context& ctx, const Options& o, const std::optional<FileConfig>& file,
                             binding::Client& client, scanner::Source* source);

// Blank-chip mode beside the station flow, until the scan source ends; a
// start failure when the serial list or the reader cannot be opened.
base::Status runBlankModes(const base::Context& ctx, const Options& o, const std::optional<FileConfig>& file,
                           const std::shared_ptr<binding::Client>& client, scanner::Source& source);

}  // namespace agent
