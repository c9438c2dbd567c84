// The two-scan flow as a run hands the station to it.
#pragma once

#include "binding/client.h"
#include "flags.h"
#include "scanner/source.h"

namespace agent {

// Runs the flow over the source until its scans end; every pair made before
// has been handed on when it returns.
void runTwoScan(const Options& opts, scanner::Source& source, binding::Client& client);

}  // namespace agent
