// The two-scan flow as a run hands the station to it.
#pragma once

#include "binding/client.h"
#include "config/flags.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "scanner/source.h"

namespace agent {

// Runs the flow over the source until its scans end; every pair made before
// has been handed on when it returns. The station flow sees every scan
// first (an armed release takes it) and learns the pairing engine's Forget.
void runTwoScan(Screen& screen, const Options& opts, scanner::Source& source, binding::Client& client,
                stationFlow& flow);

}  // namespace agent
