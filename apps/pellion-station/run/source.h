// Opening the scan source of a run: the scanner's serial port, or standard
// input in simulation.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "flow/screen.h"
#include "scanner/port_source.h"
#include "scanner/source.h"

namespace agent {

// Neither a scanner port nor keyboard mode was given.
inline const base::ErrorKind ErrNoInput{"no input: pass --sim or --port <dev> (see --list-ports)"};

// A port source that waits for its scanner (and logs that it does), the
// standard-input source with sim, or ErrNoInput.
base::Expected<std::unique_ptr<scanner::Source>> openSource(Screen& screen, bool sim, const std::string& port,
                                                            int baud);

// Logs each change of the port's state and shows it on the screen (which
// outlives the source).
scanner::StateFunc scannerStateReporter(Screen& screen, const std::string& port);

}  // namespace agent
