#include "twoscan.h"

#include "pairing/flow.h"

namespace agent {

void runTwoScan(const Options& opts, scanner::Source& source) {
  pairing::Hooks hooks;
  pairing::TwoScanFlow flow(opts.expiry, std::move(hooks));
  flow.Run(source.Scans());
}

}  // namespace agent
