#include "run/twoscan.h"

#include <memory>

#include "flow/screen.h"
#include "flow/submit.h"
#include "pairing/flow.h"

namespace agent {

void runTwoScan(const Options& opts, scanner::Source& source, binding::Client& client, stationFlow& flow) {
  pairing::Hooks hooks;
  hooks.submitPair = [&client, station = opts.station](const pairing::Pair& pair) {
    submitPair(client, station, pair, linkedBy::Sticker);
  };
  hooks.armedScan = [&flow](const classify::Scan& scan) { return armedScan(&flow, scan.kind, scan.serial, scan.fill); };
  hooks.uiReady = [] { uiReady(); };
  hooks.uiFillPending = [](const classify::FillData& fill, bool replaced, base::Time deadline) {
    uiFillPending(fill, replaced, deadline);
  };
  hooks.uiOutOfOrder = [] { uiOutOfOrder(); };
  hooks.uiLabelExpired = [](const classify::FillData& fill) { uiLabelExpired(fill); };
  auto twoScan = std::make_shared<pairing::TwoScanFlow>(opts.expiry, std::move(hooks));

  // The station flow and the station screen reach the engine only while it
  // exists: a request that comes in as the flow ends finds nothing to do.
  std::weak_ptr<pairing::TwoScanFlow> weak = twoScan;
  flow.usePairing([weak](const std::string& serial) {
    if (auto f = weak.lock()) f->engine().Forget(serial);
  });
  station::Server ui = stationUI();
  ui.SetPendingCanceller([weak] {
    auto f = weak.lock();
    return f && f->CancelPending();
  });

  twoScan->Run(source.Scans());

  ui.SetPendingCanceller(nullptr);
  flow.usePairing(nullptr);
}

}  // namespace agent
