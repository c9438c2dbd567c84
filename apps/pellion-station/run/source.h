// Opening the scan source of a run: the scanner's serial port, or standard
// input in simulation.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "scanner/port_source.h"
#include "scanner/source.h"

namespace agent {

// A port source that waits for its scanner (and logs that it does), the
// standard-input source with sim, or the "no input" error.
base::Expected<std::unique_ptr<scanner::Source>> openSource(bool sim, const std::string& port, int baud);

// Logs each change of the port's state.
scanner::StateFunc scannerStateReporter(const std::string& port);

}  // namespace agent
