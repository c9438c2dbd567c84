/*
 * Feeds the source's scans to a pairing flow whose hook submits pairs through the client.
 */
#include "twoscan.h"

#include "pairing/flow.h"
#include "submit.h"

namespace agent {

void runTwoScan(const Options& opts, scanner::Source& source, binding::Client& client) {
  pairing::Hooks hooks;
  // The client is captured by reference, so it must outlive the flow.
  hooks.submitPair = [&client, station = opts.station](const pairing::Pair& pair) {
    submitPair(client, station, pair);
  };
  pairing::TwoScanFlow flow(opts.expiry, std::move(hooks));
  flow.Run(source.Scans());
}

}  // namespace agent
