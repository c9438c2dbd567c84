/*
 * Wires a two-scan flow to the screen, the binding client and the station flow, then runs it on
 * the calling thread until the scans end. Hooks carry its events out, while two callbacks let the
 * station flow and the screen's server reach in; both are removed before the return.
 */
#include "run/twoscan.h"

#include <memory>

#include "flow/screen.h"
#include "flow/submit.h"
#include "pairing/flow.h"

namespace agent {

void runTwoScan(Screen& screen, const Options& opts, scanner::Source& source, binding::Client& client,
                stationFlow& flow) {
  pairing::Hooks hooks;
  hooks.submitPair = [&screen, &client, station = opts.station](const pairing::Pair& pair) {
    submitPair(screen, client, station, pair, LinkedBy::Sticker);
  };
  hooks.armedScan = [&screen, &flow](const classify::Scan& scan) {
    return armedScan(screen, &flow, scan.kind, scan.serial, scan.fill);
  };
  hooks.uiReady = [&screen] { screen.uiReady(); };
  hooks.uiFillPending = [&screen](const classify::FillData& fill, bool replaced, base::Time deadline) {
    screen.uiFillPending(fill, replaced, deadline);
  };
  hooks.uiOutOfOrder = [&screen] { screen.uiOutOfOrder(); };
  hooks.uiLabelExpired = [&screen](const classify::FillData& fill) { screen.uiLabelExpired(fill); };
  auto twoScan = std::make_shared<pairing::TwoScanFlow>(opts.expiry, std::move(hooks));

  // The station flow and the station screen reach the engine only while it
  // exists: a request that comes in as the flow ends finds nothing to do.
  std::weak_ptr<pairing::TwoScanFlow> weak = twoScan;
  flow.usePairing([weak](const std::string& serial) {
    if (auto f = weak.lock()) f->engine().Forget(serial);
  });
  station::Server& ui = screen.server();
  // Answers false once the flow is gone, as there is no pending scan left to cancel.
  ui.SetPendingCanceller([weak] {
    auto f = weak.lock();
    return f && f->CancelPending();
  });

  // Blocks for the whole run, so both callbacks have to be in place before it.
  twoScan->Run(source.Scans());

  ui.SetPendingCanceller(nullptr);
  flow.usePairing(nullptr);
}

}  // namespace agent
